// The terminal's input writer and its queue.
#include <gtest/gtest.h>

#include <thread>

#include "backend/off_thread.hpp"
#include "platform/process.hpp"

namespace qv {
namespace {

// cat echoes its input, so its output shows exactly what the writer put in the pipe. The empty
// text still comes out as a bare CR LF.
TEST(OffThread, TerminalWriterSendsEachTextWithCrLfInOrder) {
    platform::SpawnOptions o;
    o.program = "cat";
    o.env = platform::current_environment();
    o.std_in = platform::Stdio::pipe();
    o.std_out = platform::Stdio::pipe();
    auto child = platform::spawn(o);
    ASSERT_TRUE(child) << child.error();
    auto [tx, rx] = off_thread::TextChannel::make();
    std::thread writer(off_thread::write_terminal_stdin, std::move(rx), child->take_std_in());
    auto other = tx;  // a second sender from another thread
    // Joined before the next send, so "a" is surely first in the queue.
    std::thread([other]() mutable { EXPECT_TRUE(other.send("a")); }).join();
    EXPECT_TRUE(tx.send(""));
    EXPECT_TRUE(tx.send("\x03"));
    { auto drop = std::move(tx); }
    { auto drop = std::move(other); }
    writer.join();  // no sender left: the writer ends and closes the pipe
    auto out = child->std_out().read_all();
    ASSERT_TRUE(out);
    EXPECT_EQ(out->data, std::string("a\r\n\r\n\x03\r\n"));
    EXPECT_TRUE(child->wait());
}

TEST(OffThread, WriterStopsAtAFailedWriteAndSendersLearnOfIt) {
    platform::SpawnOptions o;
    o.program = "true";
    o.env = platform::current_environment();
    o.std_in = platform::Stdio::pipe();
    auto child = platform::spawn(o);
    ASSERT_TRUE(child);
    // Once the program has exited nothing reads the pipe, so the write of "lost" has to fail.
    ASSERT_TRUE(child->wait());
    auto [tx, rx] = off_thread::TextChannel::make();
    EXPECT_TRUE(tx.send("lost"));
    // Runs on this thread with tx still open. It must return because of the failed write; waiting
    // for the last sender to go would hang here.
    off_thread::write_terminal_stdin(std::move(rx), child->take_std_in());
    // The receiver went into the writer and ended with it, so this send has nowhere to go.
    EXPECT_FALSE(tx.send("after"));
}

}  // namespace
}  // namespace qv
