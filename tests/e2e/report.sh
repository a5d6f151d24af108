# Report blocks and the tracker's messages on small fixture logs.
cd "$(dirname "$0")" && . ./lib.sh

# A transaction and its refusals
fixture plain
fixture refused
fixture accepted-then-refused
fixture no-recipients
# Sessions over time
fixture rset
fixture interleaved
fixture duplicate-client
fixture sessions-end
fixture unknown-sessions
fixture table-full 1
# What a line says and where
fixture keyword-case
fixture arguments
fixture long-texts
fixture skip-and-tag

finish
