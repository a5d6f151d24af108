// Logs that both block scan suites read: sessions with every reading
// rule's edge in them, and a long log of sessions spread over many blocks.
#ifndef VESTREL_BLOCK_SCAN_LOGS_H
#define VESTREL_BLOCK_SCAN_LOGS_H
#include "harness.h"

#include <string>

inline std::string session(int number, const std::string &recipient)
{
    const std::string s = "S" + std::to_string(number);
    return line_of(s, "New client: 192.0.2." + std::to_string(number)) +
           line_of(s, "MAIL FROM:<a" + std::to_string(number) + "@x>") +
           line_of(s, "RCPT TO:" + recipient) + line_of(s, "DATA") +
           line_of(s, "250 OK queued " + std::to_string(number));
}

// A log with each of the reading rules' edges in it, more than once.
inline std::string edgy_log()
{
    using namespace std::string_literals;
    std::string log = "\xef\xbb\xbfjunk\n";
    for (int round = 0; round < 2; ++round) {
        log += session(1, "<b@x>\x1a\x1a");                           // 0x1A before a LF
        log += with_crlf(session(2, "<c@x>\x1a"));                    // CR LF ends
        log += line_of("S2", "RCPT TO:<d\r\r@x>");                    // stray CRs
        log += line_of("S3", "New client: x\0hidden"s);               // a zero byte
        log += line_of("S1", "RCPT TO:<e\x1a\x1a") + "\x1a\x1a\n";    // 0x1A runs
        log += line_of("S1", "HELO " + std::string(1200, 'h')) +      // a long line
               line_of("S9", "250 forged");                           // ... its tail
        log += std::string(1023, 'z') + "\n" + line_of("S3", "DATA"); // 1023 and a LF
        log += line_of("S3", "250 done") + line_of("S1", "QUIT") + line_of("S1", "221 Bye");
        log += line_of("S7", "DATA") + line_of("S2", "QUIT") + line_of("S3", "QUIT");
        // The largest events: texts past 99 characters after every keyword
        // that keeps one, the longest argument offset, 11-character stamps.
        const std::string wide(120, 'w');
        log += line_of("S5", "New client: " + wide, "2026-12-21XY 08:14:03.123") +
               line_of("S5", "HELO " + wide) + line_of("S5", "MAIL FROM:<" + wide) +
               line_of("S5", "RCPT TO:<" + wide) + line_of("S5", "DATA") +
               line_of("S5", "250 " + wide) + line_of("S5", "QUIT");
    }
    return log;
}

// A log of many sessions, each spread over several blocks of the small
// sizes below, whose every 64 KiB falls on a line's start: a file cut
// there leaves no part of a line to read.
inline std::string long_log(std::size_t size)
{
    std::string log;
    for (int n = 0; log.size() < size; ++n) {
        const std::string s = "S" + std::to_string(n % 7);
        std::string lines = line_of(s, "New client: 192.0.2." + std::to_string(n)) +
                            line_of(s, "MAIL FROM:<a" + std::to_string(n) + "@x>") +
                            line_of(s, "RCPT TO:<b" + std::to_string(n) + "@x>") +
                            line_of("Sorter", std::string(300, 's')) + line_of(s, "DATA") +
                            line_of(s, "250 OK queued " + std::to_string(n));
        const std::size_t grid = DEFAULT_BLOCK_SIZE - log.size() % DEFAULT_BLOCK_SIZE;
        if (lines.size() > grid)
            log.append(grid, '\n');
        log += lines;
    }
    return log;
}

#endif
