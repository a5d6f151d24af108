// How many block workers a scan runs with, by the facts it is given.
#ifndef VESTREL_PLAN_H
#define VESTREL_PLAN_H

#include <cstdint>

// Whether a stream's `workers` workers should follow sessions: only when
// there are enough of them to keep ahead of a tracking thread that has
// less to do. A file's workers always do.
bool stream_workers_follow_sessions(int workers) noexcept;

// How many block workers a scan of a file of `size` bytes runs with, given
// `cpus` CPUs to run on: 0 when the block scan does not pay.
int block_workers_for(std::uint64_t size, int cpus) noexcept;

// How many block workers a scan of a stream runs with, given `cpus` CPUs,
// one of which a decoder thread takes when the stream is `decoded_ahead`.
int stream_workers_for(int cpus, bool decoded_ahead) noexcept;

#endif
