// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * container_result_test.cpp: the result a work program tells reads back as
 * written, and anything that is not exactly one whole result is refused;
 * its messages before it come out each as its frame is whole, however the
 * pipe splits them, and a stream that is not messages then one result
 * gives none.
 */
#include "containerd.h"

#include <cstring>

#include <gtest/gtest.h>
#include <syslog.h>

namespace {

// Builds one result that sets every field, so a round trip that drops or mixes up a field shows.
// The tests below also search its cause and its first message's text to find byte offsets.
container_result result_sample()
{
    container_result r;
    r.task = container_task::start;
    r.outcome = container_outcome::failed;
    r.attempts = 5;
    r.monitor = 4242;
    r.monitor_started = 123456789012ULL;
    r.cause = "lxc-start: no root file system\n";
    // The first message is a log line: no routine, and LOG_NOTICE in priority_or_line. The second
    // is a trace whose priority_or_line holds 251 and which names a routine. Both kinds must
    // survive the same encoding.
    r.messages = {{false, LOG_NOTICE, {}, "Starting container web1"},
                  {true, 251, "container_log_init", "Failed to stop lxc-monitor logging"}};
    return r;
}

TEST(ContainerResult, ReadsBackAsWritten)
{
    const container_result in = result_sample();
    container_result out;
    // Encoding and then decoding must succeed before any field is compared.
    ASSERT_TRUE(container_result_decode(container_result_encode(in), &out));
    EXPECT_EQ(out.task, in.task);
    EXPECT_EQ(out.outcome, in.outcome);
    EXPECT_EQ(out.attempts, 5);
    EXPECT_EQ(out.monitor, 4242);
    EXPECT_EQ(out.monitor_started, in.monitor_started);
    EXPECT_EQ(out.cause, in.cause);
    ASSERT_EQ(out.messages.size(), 2u);
    EXPECT_FALSE(out.messages[0].trace);
    EXPECT_EQ(out.messages[0].priority_or_line, LOG_NOTICE);
    EXPECT_EQ(out.messages[0].text, "Starting container web1");
    EXPECT_TRUE(out.messages[1].trace);
    EXPECT_EQ(out.messages[1].routine, "container_log_init");
    EXPECT_EQ(out.messages[1].priority_or_line, 251);

    // What is longer than a result may carry is cut, never refused whole.
    container_result big = in;
    // With three times each bound, decoding still succeeds. The cause comes back at exactly
    // CONTAINER_RESULT_TEXT_MAX characters, and the messages at exactly
    // CONTAINER_RESULT_MESSAGES_MAX.
    big.cause.assign(3 * CONTAINER_RESULT_TEXT_MAX, 'x');
    big.messages.resize(3 * CONTAINER_RESULT_MESSAGES_MAX, in.messages[0]);
    ASSERT_TRUE(container_result_decode(container_result_encode(big), &out));
    EXPECT_EQ(out.cause.size(), CONTAINER_RESULT_TEXT_MAX);
    EXPECT_EQ(out.messages.size(), CONTAINER_RESULT_MESSAGES_MAX);
}

TEST(ContainerResult, AnythingButOneWholeResultIsRefused)
{
    // Every case starts from this one valid encoding, so each can break it in a single way.
    const std::string good = container_result_encode(result_sample());
    // Offsets in the body: task 8, outcome 9, attempts 10, monitor 15.
    const auto with = [&](size_t at, std::string_view bytes) {
        std::string s = good;
        s.replace(at, bytes.size(), bytes);
        return s;
    };
    // Found by search rather than by fixed offset, since these texts come after fields of variable
    // size.
    const size_t cause_at = good.find("lxc-start");
    const size_t text_at = good.find("Starting container");
    const struct {
        const char *what;
        std::string bytes;
    } cases[] = {
        {"empty", ""},
        {"magic only", good.substr(0, 4)},
        {"cut short", good.substr(0, good.size() - 1)},
        {"cut inside the cause", good.substr(0, cause_at + 3)},
        {"a byte more", good + "x"},
        {"another result after it", good + good},
        {"another magic", with(0, "OWR2")},
        {"unknown task", with(8, "\x06")},
        {"unknown outcome", with(9, "\x04")},
        {"six attempts", with(10, "\x06")},
        {"negative monitor", with(15, "\xff\xff\xff\xff")},
        {"NUL in a message", with(text_at + 3, std::string_view("\0", 1))},
        {"a facility in a log priority", with(text_at - 4 - 4 - 4, "\x1d")},
        {"longer than any result", good + std::string(CONTAINER_RESULT_MAX, 'x')},
    };
    // A refused input must also leave out as it was. The preset cause shows whether decoding wrote
    // part of a result before refusing.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        container_result out;
        out.cause = "untouched";
        EXPECT_FALSE(container_result_decode(c.bytes, &out));
        EXPECT_EQ(out.cause, "untouched");
    }
}

// Feeds bytes in pieces of step bytes: the messages told, and whether the
// stream gave a result (into out).
std::vector<container_message> stream_feed(std::string_view bytes, size_t step,
                                           container_result *out, bool *whole)
{
    // Pieces of step bytes, with the last piece cut short by substr. For example, 10 bytes at step
    // 7 go in as 7 bytes and then 3.
    container_stream s;
    std::vector<container_message> told;
    for (size_t at = 0; at < bytes.size(); at += step)
        (void)container_stream_take(&s, bytes.substr(at, step), &told);
    *whole = container_stream_result(s, out);
    return told;
}

TEST(ContainerResult, AStreamToldInPiecesLogsEachMessageAsItsFrameIsWhole)
{
    const container_message starting{false, LOG_NOTICE, {}, "Starting container web1"};
    const container_message trace{true, 251, "container_log_init", "Failed to set up"};
    container_result last = result_sample();
    // The result carries a single message of its own, so told[2] can only have come from the
    // result.
    last.messages = {{false, LOG_ERR, {}, "in the result"}};
    const std::string first = container_message_encode(starting);
    const std::string stream =
        first + container_message_encode(trace) + container_result_encode(last);
    // Steps: one byte at a time, 7 bytes, a piece that ends exactly where the first frame ends,
    // and the whole stream at once. Each must tell the same thing.
    for (size_t step : {size_t{1}, size_t{7}, first.size(), stream.size()}) {
        SCOPED_TRACE(step);
        container_result out;
        bool whole = false;
        const auto told = stream_feed(stream, step, &out, &whole);
        ASSERT_TRUE(whole);
        // Three messages in stream order: the two frames, then the one inside the result.
        ASSERT_EQ(told.size(), 3u);
        EXPECT_EQ(told[0].text, starting.text);
        EXPECT_EQ(told[0].priority_or_line, LOG_NOTICE);
        EXPECT_TRUE(told[1].trace);
        EXPECT_EQ(told[1].routine, trace.routine);
        EXPECT_EQ(told[2].text, "in the result");
        EXPECT_EQ(out.attempts, 5);
    }

    // The first message is out before a byte of the next has come.
    container_stream s;
    std::vector<container_message> told;
    // Taking all but the last byte of a frame is no error, yet tells nothing. Only the last byte
    // makes the frame whole.
    EXPECT_TRUE(container_stream_take(&s, first.substr(0, first.size() - 1), &told));
    EXPECT_TRUE(told.empty());
    EXPECT_TRUE(container_stream_take(&s, first.substr(first.size() - 1), &told));
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].text, starting.text);
}

TEST(ContainerResult, AStreamThatIsNotMessagesThenOneResultGivesNone)
{
    const std::string m = container_message_encode({false, LOG_NOTICE, {}, "Starting container a"});
    const std::string r = container_result_encode(result_sample());
    std::string with_facility = m;
    with_facility[9] = '\x1d'; // the priority's low byte, after u8 kind
    // One message more than CONTAINER_RESULT_MESSAGES_MAX, then a valid result. The stream is
    // refused once the bound is passed, after telling exactly the bound.
    const std::string many = [&] {
        std::string s;
        for (size_t i = 0; i <= CONTAINER_RESULT_MESSAGES_MAX; ++i)
            s += m;
        return s + r;
    }();
    // An 8-byte header alone, with no body, whose length field holds CONTAINER_RESULT_MAX in host
    // byte order. It must be refused from its header, without waiting for that many bytes.
    std::string huge(8, '\0');
    memcpy(huge.data(), "OWM1", 4);
    const uint32_t length = CONTAINER_RESULT_MAX;
    memcpy(huge.data() + 4, &length, sizeof length);
    const struct {
        const char *what;
        std::string bytes;
        size_t told; // the messages logged before it was refused
    } cases[] = {
        {"messages only: the work was cut short", m + m, 2},
        {"a partial frame at the end", m + r.substr(0, r.size() - 1), 1},
        {"a partial header at the end", m + r + "OW", 3},
        {"a message after the result", r + m, 2},
        {"a second result", m + r + r, 3},
        {"an unknown frame", m + "OWX1" + m.substr(4) + r, 1},
        {"a message longer than its frame",
         m.substr(0, 4) + std::string("\x05\0\0\0", 4) + m.substr(8, 5) + r, 0},
        {"a facility in a log priority", m + with_facility + r, 1},
        {"more messages than the bound", many, CONTAINER_RESULT_MESSAGES_MAX},
        {"a frame longer than any result", m + huge, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case goes in one byte at a time and then in one piece. Both ways must tell the same
        // count and give no result.
        for (size_t step : {size_t{1}, c.bytes.size()}) {
            container_result out;
            out.cause = "untouched";
            // Starts true, so the check below only passes if stream_feed actually reported false.
            bool whole = true;
            EXPECT_EQ(stream_feed(c.bytes, step, &out, &whole).size(), c.told);
            EXPECT_FALSE(whole);
            EXPECT_EQ(out.cause, "untouched");
        }
    }
}

} // namespace
