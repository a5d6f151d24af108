// The session table. Lookups take the lowest matching index, so a session
// number held twice reaches the lower record until that one is freed.
#include "session_table.h"

#include "fast_paths.h"
#include "log_source.h"
#include "output.h"
#include "process_exit.h"

#include <bit>
#include <cstdlib>
#include <new>
#include <utility>

#if defined(__SSE2__) && !defined(VESTREL_NO_VECTOR)
#include <emmintrin.h>
#define VESTREL_SSE2_IDS 1
#endif

SessionTable session_table;
Paths active_paths = Paths::FAST;

namespace {

// Every record's session_id, side by side, for the fast search: compares
// over ten ints in a row take a few vector instructions, where ten records
// apart take ten loads and compares. Rounded up to whole vectors; what the
// ids past MAX_SESSIONS hold is of no meaning.
constexpr std::size_t IDS_PER_VECTOR = 4;
constexpr std::size_t ID_SLOTS =
    (MAX_SESSIONS + IDS_PER_VECTOR - 1) / IDS_PER_VECTOR * IDS_PER_VECTOR;
std::array<std::int32_t, ID_SLOTS> session_ids;

void *heap_allocate(std::size_t size) { return std::malloc(size); }

NodeAllocator node_allocator = heap_allocate;

// Nodes come from the heap in chunks, so that a transaction of many
// recipients costs one allocation per chunk and its list lies in order in
// memory, and the report's walk along it reads memory in order. Nodes given
// back by release_recipients wait on spare_nodes for the next append; the
// chunks go back to the heap in release_all_recipients.
constexpr std::size_t NODES_PER_CHUNK = 256;

struct NodeChunk {
    NodeChunk *next;
    std::array<RecipientNode, NODES_PER_CHUNK> nodes;
};

NodeChunk *chunks = nullptr; // every chunk taken, newest first
std::size_t fresh_nodes = 0; // nodes of the newest chunk never handed out
RecipientNode *spare_nodes = nullptr;

void free_chunks() noexcept
{
    while (chunks != nullptr) {
        NodeChunk *next = chunks->next;
        std::free(chunks);
        chunks = next;
    }
    fresh_nodes = 0;
    spare_nodes = nullptr;
}

RecipientNode *new_node()
{
    if (spare_nodes != nullptr) {
        RecipientNode *node = spare_nodes;
        spare_nodes = node->next;
        return node;
    }
    if (fresh_nodes == 0) {
        void *memory = node_allocator(sizeof(NodeChunk));
        if (memory == nullptr) {
            write_text("unable to allocate memory\n");
            fatal_exit(1);
        }
        auto *chunk = new (memory) NodeChunk;
        chunk->next = chunks;
        chunks = chunk;
        fresh_nodes = NODES_PER_CHUNK;
    }
    return &chunks->nodes[NODES_PER_CHUNK - fresh_nodes--];
}

} // namespace

void init_session_table() noexcept
{
    session_ids.fill(NO_SESSION);
    for (SessionRecord &record : session_table) {
        record.session_id = NO_SESSION;
        record.state = STATE_IDLE;
        record.recipients = nullptr;
        record.recipients_tail = nullptr;
    }
}

int allocate_record() noexcept { return find_record(NO_SESSION); }

namespace {

int find_record_plain(std::int32_t session_number) noexcept
{
    for (int i = 0; i < MAX_SESSIONS; ++i) {
        if (record_at(i).session_id == session_number)
            return i;
    }
    return NO_SESSION;
}

// All ten are looked at, without an early exit: which record a line
// belongs to is as good as random, and a branch on it mostly guesses
// wrong. The lowest set bit is the lowest index.
int find_record_fast(std::int32_t session_number) noexcept
{
#if defined(VESTREL_SSE2_IDS)
    const __m128i key = _mm_set1_epi32(session_number);
    unsigned matches = 0;
#pragma GCC unroll 8 // whole, so that every shift is a constant
    for (std::size_t v = 0; v < ID_SLOTS / IDS_PER_VECTOR; ++v) {
        const __m128i ids = _mm_loadu_si128(
            reinterpret_cast<const __m128i *>(session_ids.data() + v * IDS_PER_VECTOR));
        const auto hits =
            static_cast<unsigned>(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(ids, key))));
        matches |= hits << (v * IDS_PER_VECTOR);
    }
    matches &= (1U << MAX_SESSIONS) - 1;
#else
    const unsigned matches = [session_number]<std::size_t... I>(std::index_sequence<I...>)
    {
        return ((static_cast<unsigned>(session_ids[I] == session_number) << I) | ...);
    }
    (std::make_index_sequence<MAX_SESSIONS>{});
#endif
    return matches == 0 ? NO_SESSION : std::countr_zero(matches);
}

} // namespace

int find_record(std::int32_t session_number) noexcept
{
    return fast_paths() ? find_record_fast(session_number) : find_record_plain(session_number);
}

void claim_record(int index, std::int32_t session_number) noexcept
{
    record_at(index).session_id = session_number;
    session_ids[static_cast<std::size_t>(index)] = session_number;
}

void append_recipient(int index, std::string_view address)
{
    RecipientNode *node = new_node();
    node->next = nullptr;
    copy_text(node->address, address);

    SessionRecord &record = record_at(index);
    if (record.recipients == nullptr)
        record.recipients = node;
    else
        record.recipients_tail->next = node;
    record.recipients_tail = node;
}

void release_recipients(int index) noexcept
{
    SessionRecord &record = record_at(index);
    if (record.recipients != nullptr) {
        record.recipients_tail->next = spare_nodes;
        spare_nodes = record.recipients;
    }
    record.recipients = nullptr;
    record.recipients_tail = nullptr;
}

void release_record(int index) noexcept
{
    release_recipients(index);
    SessionRecord &record = record_at(index);
    record.session_id = NO_SESSION;
    session_ids[static_cast<std::size_t>(index)] = NO_SESSION;
    record.state = STATE_IDLE;
}

void release_all_recipients() noexcept
{
    for (int i = 0; i < MAX_SESSIONS; ++i)
        release_recipients(i);
    free_chunks();
}

void fatal_exit(int status)
{
    release_all_recipients();
    (void)close_input_file(); // the run fails whatever the close says
    throw ProcessExit{status};
}

void set_node_allocator(NodeAllocator allocator) noexcept
{
    node_allocator = allocator != nullptr ? allocator : heap_allocate;
}
