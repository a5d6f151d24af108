// The session table. Lookups scan from index 0 up, so a tie always goes to
// the lowest index: a session number held twice reaches the lower record
// until that one is freed.
#include "session_table.h"

#include "log_reader.h"
#include "output.h"

#include <cstdlib>
#include <new>

SessionTable session_table;

namespace {

void *heap_allocate(std::size_t size) { return std::malloc(size); }

NodeAllocator node_allocator = heap_allocate;

} // namespace

void init_session_table() noexcept
{
    for (SessionRecord &record : session_table) {
        record.session_id = NO_SESSION;
        record.state = STATE_IDLE;
        record.recipients = nullptr;
        record.recipients_tail = nullptr;
    }
}

int allocate_record() noexcept { return find_record(NO_SESSION); }

int find_record(std::int32_t session_number) noexcept
{
    for (int i = 0; i < MAX_SESSIONS; ++i) {
        if (session_table[static_cast<std::size_t>(i)].session_id == session_number)
            return i;
    }
    return NO_SESSION;
}

void append_recipient(int index, std::string_view address)
{
    void *memory = node_allocator(sizeof(RecipientNode));
    if (memory == nullptr) {
        write_text("unable to allocate memory\n");
        fatal_exit(1);
    }
    auto *node = new (memory) RecipientNode;
    node->next = nullptr;
    copy_text(node->address, address);

    SessionRecord &record = session_table[static_cast<std::size_t>(index)];
    if (record.recipients == nullptr)
        record.recipients = node;
    else
        record.recipients_tail->next = node;
    record.recipients_tail = node;
}

void release_recipients(int index) noexcept
{
    SessionRecord &record = session_table[static_cast<std::size_t>(index)];
    RecipientNode *node = record.recipients;
    while (node != nullptr) {
        RecipientNode *next = node->next;
        std::free(node);
        node = next;
    }
    record.recipients = nullptr;
    record.recipients_tail = nullptr;
}

void release_record(int index) noexcept
{
    release_recipients(index);
    SessionRecord &record = session_table[static_cast<std::size_t>(index)];
    record.session_id = NO_SESSION;
    record.state = STATE_IDLE;
}

void release_all_recipients() noexcept
{
    for (int i = 0; i < MAX_SESSIONS; ++i)
        release_recipients(i);
}

void fatal_exit(int status)
{
    release_all_recipients();
    close_input_file();
    throw ProcessExit{status};
}

void set_node_allocator(NodeAllocator allocator) noexcept
{
    node_allocator = allocator != nullptr ? allocator : heap_allocate;
}
