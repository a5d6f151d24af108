// Writes a deterministic synthetic receiver log to standard output, for the
// benchmark. The same profile, size and seed always give the same bytes.
//
//   genlog realistic BYTES [crlf]   interleaved sessions, other threads' lines
//   genlog reports BYTES            the same sessions alone, 4 to 40
//                                   recipients a transaction, each one
//                                   reported: a report 40% of the log
//   genlog fanout N                 one transaction of N recipients
//   genlog long BYTES               lines of 1024 to 6000 characters
//   genlog random BYTES             random bytes without 0x1A (left out
//                                   so that the log stays that of earlier
//                                   figures)
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Every random choice draws from this one state, so adding, dropping or reordering a single draw
// changes all the output after it.
std::uint64_t rng_state = 0x9e3779b97f4a7c15ULL;

std::uint64_t next_random()
{
    // splitmix64: small, fast and the same everywhere.
    std::uint64_t z = (rng_state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

// Gives 0 to n - 1. n must not be 0, as the remainder would then be undefined.
unsigned below(unsigned n) { return static_cast<unsigned>(next_random() % n); }

struct Out {
    std::string buffer;
    std::uint64_t written = 0;
    bool crlf = false;
    void line(std::string_view text)
    {
        buffer += text;
        buffer += crlf ? "\r\n" : "\n";
        // Tested after the append, so the buffer can pass 1 MiB by up to one line before it goes
        // out.
        if (buffer.size() > (1 << 20))
            flush();
    }
    void flush()
    {
        std::fwrite(buffer.data(), 1, buffer.size(), stdout);
        written += buffer.size();
        buffer.clear();
    }
    // Counts the bytes still buffered too, so a size limit stops at the same line wherever the
    // flushes fall.
    std::uint64_t size() const { return written + buffer.size(); }
};

Out out;
unsigned clock_seconds = 8 * 3600;

std::string stamp()
{
    // About one line in four moves the clock on a second, so neighbouring lines often share a time
    // and, until midnight, none goes back.
    if (below(4) == 0)
        ++clock_seconds;
    // Wraps at midnight while the date stays fixed: 86399 gives 23:59:59 and 86400 gives 00:00:00.
    const unsigned t = clock_seconds % 86400;
    char text[32];
    std::snprintf(text, sizeof text, "2026-12-21 %02u:%02u:%02u ", t / 3600, t / 60 % 60, t % 60);
    return text;
}

void log_line(std::string_view thread, std::string_view message)
{
    std::string text = stamp();
    text += thread;
    // The stamp takes 20 characters, which leaves 9 for the thread name and its padding. The
    // message then starts at offset 29 on each line; a longer name would be cut.
    text.resize(29, ' ');
    text += message;
    out.line(text);
}

const std::array<const char *, 8> USERS{"alice", "bob",   "carol", "dave",
                                        "erin",  "frank", "grace", "heidi"};
const std::array<const char *, 6> DOMAINS{"example.org",       "example.net",   "mail.example.com",
                                          "lists.example.org", "example.co.uk", "corp.example"};

std::string address()
{
    // The bounds 8 and 6 are the sizes of USERS and DOMAINS and must change with them.
    return std::string("<") + USERS[below(8)] + std::to_string(below(1000)) + "@" +
           DOMAINS[below(6)] + ">";
}

std::string queue_id()
{
    char text[16];
    // The upper 32 bits always print as exactly eight hex digits, zero-padded.
    std::snprintf(text, sizeof text, "%08llX",
                  static_cast<unsigned long long>(next_random() >> 32));
    return text;
}

void other_thread_line()
{
    switch (below(3)) {
    case 0:
        log_line("Sorter", "Queued " + queue_id() + " for local delivery to " + address());
        break;
    case 1:
        log_line("Send", "Delivering " + queue_id() + " to " + DOMAINS[below(6)] + " via 25");
        break;
    default:
        log_line("Setup", "Refreshed alias table, " + std::to_string(below(500)) + " entries");
        break;
    }
}

// One SMTP session, as the lines it has left to say.
struct Session {
    int number = 0;
    std::vector<std::string> lines;
    // Index of the next line to write. It stays below lines.size() while the session is open,
    // since realistic() removes the session once they are equal.
    std::size_t next = 0;
};

bool report_heavy = false; // the "reports" profile

void plan_transaction(std::vector<std::string> &lines)
{
    std::string from = "MAIL FROM:" + address();
    if (below(3) == 0)
        from += " SIZE=" + std::to_string(1000 + below(90000)) + " BODY=8BITMIME";
    lines.push_back(from);
    lines.emplace_back("250 Sender OK");
    // 4 to 40 recipients in the reports profile, otherwise 1 to 5.
    const unsigned recipients = report_heavy ? 4 + below(37) : 1 + below(5);
    for (unsigned i = 0; i < recipients; ++i) {
        lines.push_back("RCPT TO:" + address());
        lines.emplace_back(below(6) == 0 ? "550 5.1.1 Mailbox unavailable" : "250 Recipient OK");
    }
    // About one transaction in twelve is reset before DATA and so gets no queue id. In the reports
    // profile the test stops at the flag, makes no draw, and every transaction runs through to its
    // queue id.
    if (!report_heavy && below(12) == 0) {
        lines.emplace_back("RSET");
        lines.emplace_back("250 Reset OK");
        return;
    }
    lines.emplace_back("DATA");
    lines.emplace_back("354 Send message, end with <CRLF>.<CRLF>");
    lines.push_back("250 OK queued as " + queue_id());
}

// Makes all of a session's draws when it opens. Later draws only decide when its lines appear
// among the others', not what they say.
Session plan_session(int number)
{
    Session s;
    s.number = number;
    s.lines.push_back("New client: 192.0." + std::to_string(below(256)) + "." +
                      std::to_string(below(256)));
    s.lines.emplace_back("220 mail.example.net ESMTP ready");
    const bool extended = below(3) != 0;
    s.lines.push_back(std::string(extended ? "EHLO " : "HELO ") + "mx" + std::to_string(below(99)) +
                      "." + DOMAINS[below(6)]);
    s.lines.emplace_back(extended ? "250-mail.example.net Hello" : "250 mail.example.net");
    const unsigned transactions = 1 + below(3);
    for (unsigned i = 0; i < transactions; ++i)
        plan_transaction(s.lines);
    if (below(15) == 0) {
        s.lines.emplace_back("Session aborted by client");
    } else {
        s.lines.emplace_back("QUIT");
        s.lines.emplace_back("221 mail.example.net closing connection");
    }
    return s;
}

// The size is tested before each line, so the log ends with the line that reaches it, and sessions
// still open then are left unfinished.
void realistic(std::uint64_t bytes)
{
    log_line("Main", "Server started, 4 worker threads");
    log_line("Main", "Going on-line on port 25");
    std::vector<Session> open;
    int next_number = 1;
    while (out.size() < bytes) {
        if (!report_heavy && below(5) == 0) {
            other_thread_line();
            continue;
        }
        // Keeps at most eight sessions open. An empty list always gets one, so the draw below
        // never sees a bound of 0.
        if (open.size() < 8 && (open.empty() || below(10) == 0)) {
            open.push_back(plan_session(next_number));
            // Runs from 1 to 9999 and then starts again at 1, so the thread name has at most five
            // characters.
            next_number = next_number % 9999 + 1;
        }
        Session &s = open[below(static_cast<unsigned>(open.size()))];
        log_line("S" + std::to_string(s.number), s.lines[s.next++]);
        if (s.next == s.lines.size()) {
            // Fills the gap with the last session instead of shifting the rest; their order does
            // not matter, as the next one is picked at random. If s is itself the last, it is
            // moved onto itself and then dropped.
            s = std::move(open.back());
            open.pop_back();
        }
    }
}

// Here the size is a count of recipients, not bytes. The counter in each address makes them all
// distinct.
void fanout(std::uint64_t recipients)
{
    log_line("S1", "New client: 192.0.2.1");
    log_line("S1", "EHLO list.example.org");
    log_line("S1", "MAIL FROM:<list@example.org>");
    for (std::uint64_t i = 0; i < recipients; ++i) {
        log_line("S1", "RCPT TO:<member" + std::to_string(i) + "@example.net>");
        log_line("S1", "250 Recipient OK");
    }
    log_line("S1", "DATA");
    log_line("S1", "354 Send message");
    log_line("S1", "250 OK queued as 00000001");
    log_line("S1", "QUIT");
}

void long_lines(std::uint64_t bytes)
{
    while (out.size() < bytes) {
        std::string text = "RCPT TO:<";
        // A run of 1024 to 6023 copies of one letter. With the 29 characters before the message
        // and the 9 of the command, a line has 1062 to 6061 characters before its line end.
        text.append(1024 + below(5000), static_cast<char>('a' + below(26)));
        log_line(below(2) == 0 ? "Sorter" : "S1", text);
    }
}

// Writes past out's buffer but counts in out.written, so the final flush finds nothing to add.
// Output comes in whole blocks of 65536 bytes: asking for 100000 gives 131072.
void random_bytes(std::uint64_t bytes)
{
    std::string block(1 << 16, '\0');
    while (out.written < bytes) {
        // The block size is a multiple of 8, so the last copy ends exactly at the block's end.
        for (std::size_t i = 0; i < block.size(); i += 8) {
            std::uint64_t r = next_random();
            std::memcpy(&block[i], &r, 8);
        }
        for (char &c : block) {
            if (c == '\x1a')
                c = '\x1b';
        }
        std::fwrite(block.data(), 1, block.size(), stdout);
        out.written += block.size();
    }
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3) {
        std::fputs("usage: genlog realistic|reports|fanout|long|random SIZE [crlf]\n", stderr);
        return 2;
    }
    const std::string_view profile = argv[1];
    // Text that does not start with a number gives 0; the realistic profile then writes just its
    // two opening lines.
    const std::uint64_t size = std::strtoull(argv[2], nullptr, 10);
    out.crlf = argc > 3 && std::string_view(argv[3]) == "crlf";
    report_heavy = profile == "reports";
    if (profile == "realistic" || profile == "reports")
        realistic(size);
    else if (profile == "fanout")
        fanout(size);
    else if (profile == "long")
        long_lines(size);
    else if (profile == "random")
        random_bytes(size);
    else
        return 2;
    // Whatever line() has not yet written out is still in the buffer here and would be lost
    // without this.
    out.flush();
    return std::fflush(stdout) == 0 ? 0 : 1;
}
