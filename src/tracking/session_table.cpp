// The session table. Lookups take the lowest matching index, so a session
// number held twice reaches the lower record until that one is freed.
#include "tracking/session_table.h"

#include "base/output.h"
#include "base/process_exit.h"
#include "rules/levels.h"

#include <cstdlib>
#include <new>

SessionTable session_table;

namespace {

// Compares over ten ints in a row take a few instructions, where ten
// records apart take ten loads.
SessionIds ids;

// The one place a record's session number is written, with its copy.
void set_session_id(int index, std::int32_t session_number) noexcept
{
    record_at(index).session_id = session_number;
    ids[static_cast<std::size_t>(index)] = session_number;
}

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
std::size_t chunk_nodes = 0;  // nodes in all the chunks
std::size_t listed_nodes = 0; // of them, in the records' lists
std::array<std::size_t, MAX_SESSIONS> list_sizes{};

void free_chunks() noexcept
{
    while (chunks != nullptr) {
        NodeChunk *next = chunks->next;
        std::free(chunks);
        chunks = next;
    }
    fresh_nodes = 0;
    spare_nodes = nullptr;
    chunk_nodes = listed_nodes = 0;
    list_sizes.fill(0);
}

// One more chunk, as the newest: the fresh nodes of the one before, if
// any are left, wait with the spare ones. False when no memory is left.
bool add_chunk() noexcept
{
    void *memory = node_allocator(sizeof(NodeChunk));
    if (memory == nullptr)
        return false;
    for (; fresh_nodes > 0; --fresh_nodes) {
        RecipientNode *node = &chunks->nodes[NODES_PER_CHUNK - fresh_nodes];
        node->next = spare_nodes;
        spare_nodes = node;
    }
    auto *chunk = new (memory) NodeChunk;
    chunk->next = chunks;
    chunks = chunk;
    fresh_nodes = NODES_PER_CHUNK;
    chunk_nodes += NODES_PER_CHUNK;
    return true;
}

RecipientNode *new_node()
{
    if (spare_nodes == nullptr && fresh_nodes == 0 && !add_chunk()) {
        write_text("unable to allocate memory\n");
        fatal_exit(1);
    }
    if (spare_nodes != nullptr) {
        RecipientNode *node = spare_nodes;
        spare_nodes = node->next;
        return node;
    }
    return &chunks->nodes[NODES_PER_CHUNK - fresh_nodes--];
}

} // namespace

void init_session_table() noexcept
{
    ids.fill(NO_SESSION);
    for (int i = 0; i < MAX_SESSIONS; ++i) {
        set_session_id(i, NO_SESSION);
        SessionRecord &record = record_at(i);
        record.state = STATE_IDLE;
        record.recipients = nullptr;
        record.recipients_tail = nullptr;
    }
}

int allocate_record() noexcept { return find_record(NO_SESSION); }

int find_record(std::int32_t session_number) noexcept
{
    return PlainLevel::find_session(ids, session_number);
}

const SessionIds &session_ids() noexcept { return ids; }

void claim_record(int index, std::int32_t session_number) noexcept
{
    set_session_id(index, session_number);
}

void append_recipient(int index, std::string_view address)
{
    RecipientNode *node = new_node();
    ++listed_nodes;
    ++list_sizes[static_cast<std::size_t>(index)];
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
    listed_nodes -= list_sizes[static_cast<std::size_t>(index)];
    list_sizes[static_cast<std::size_t>(index)] = 0;
    record.recipients = nullptr;
    record.recipients_tail = nullptr;
}

bool reserve_nodes(std::size_t count) noexcept
{
    while (chunk_nodes - listed_nodes < count)
        if (!add_chunk())
            return false;
    return true;
}

void release_record(int index) noexcept
{
    release_recipients(index);
    SessionRecord &record = record_at(index);
    set_session_id(index, NO_SESSION);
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
    throw ProcessExit{status};
}

void set_node_allocator(NodeAllocator allocator) noexcept
{
    node_allocator = allocator != nullptr ? allocator : heap_allocate;
}
