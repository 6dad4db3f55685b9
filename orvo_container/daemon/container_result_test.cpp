// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * container_result_test.cpp: the result a work program tells reads back as
 * written, and anything that is not exactly one whole result is refused.
 */
#include "containerd.h"

#include <cstring>

#include <gtest/gtest.h>
#include <syslog.h>

namespace {

container_result result_sample()
{
    container_result r;
    r.task = container_task::start;
    r.outcome = container_outcome::failed;
    r.attempts = 5;
    r.monitor = 4242;
    r.monitor_started = 123456789012ULL;
    r.cause = "lxc-start: no root file system\n";
    r.messages = {{false, LOG_NOTICE, {}, "Starting container web1"},
                  {true, 251, "container_log_init", "Failed to stop lxc-monitor logging"}};
    return r;
}

TEST(ContainerResult, ReadsBackAsWritten)
{
    const container_result in = result_sample();
    container_result out;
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
    big.cause.assign(3 * CONTAINER_RESULT_TEXT_MAX, 'x');
    big.messages.resize(3 * CONTAINER_RESULT_MESSAGES_MAX, in.messages[0]);
    ASSERT_TRUE(container_result_decode(container_result_encode(big), &out));
    EXPECT_EQ(out.cause.size(), CONTAINER_RESULT_TEXT_MAX);
    EXPECT_EQ(out.messages.size(), CONTAINER_RESULT_MESSAGES_MAX);
}

TEST(ContainerResult, AnythingButOneWholeResultIsRefused)
{
    const std::string good = container_result_encode(result_sample());
    // Offsets in the body: task 8, outcome 9, attempts 10, monitor 15.
    const auto with = [&](size_t at, std::string_view bytes) {
        std::string s = good;
        s.replace(at, bytes.size(), bytes);
        return s;
    };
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
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        container_result out;
        out.cause = "untouched";
        EXPECT_FALSE(container_result_decode(c.bytes, &out));
        EXPECT_EQ(out.cause, "untouched");
    }
}

} // namespace
