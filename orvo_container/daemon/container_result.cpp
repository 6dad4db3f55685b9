// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * container_result.cpp: the one result a work program tells the daemon on
 * its pipe. The daemon reads it as it would any outside input: a program
 * cut short, a stale program of another build or a damaged pipe must give
 * "no result", never a wrong one or a read past its end.
 *
 * Layout, in the host's byte order (both ends are one machine):
 *   "OWR1", u32 length of what follows, then
 *   u8 task, u8 outcome, u8 attempts, i32 code, i32 monitor, u64 monitor
 *   start, text cause, u8 message count, and per message u8 kind (0 log,
 *   1 trace), i32 priority or line, text routine, text text;
 *   a text is u32 length and its bytes.
 */
#include "containerd.h"

#include <cstring>

namespace {

constexpr char CONTAINER_RESULT_MAGIC[4] = {'O', 'W', 'R', '1'};

constexpr const char *container_task_names[CONTAINER_TASKS] = {
    "create", "remove", "clean", "start", "stop-request", "forced-stop"};

template <typename T>
void container_result_put(std::string &out, T value)
{
    char bytes[sizeof value];
    memcpy(bytes, &value, sizeof value);
    out.append(bytes, sizeof value);
}

void container_result_put_text(std::string &out, std::string_view text)
{
    text = text.substr(0, CONTAINER_RESULT_TEXT_MAX);
    container_result_put(out, static_cast<uint32_t>(text.size()));
    out.append(text);
}

// Reads what is left of the result's bytes, each step checked against it.
struct container_result_reader {
    std::string_view rest;
    bool ok = true;

    template <typename T>
    T take()
    {
        T value{};
        if (!ok || rest.size() < sizeof value) {
            ok = false;
            return value;
        }
        memcpy(&value, rest.data(), sizeof value);
        rest.remove_prefix(sizeof value);
        return value;
    }

    std::string take_text()
    {
        const auto size = take<uint32_t>();
        if (!ok || size > CONTAINER_RESULT_TEXT_MAX || size > rest.size()) {
            ok = false;
            return {};
        }
        std::string text(rest.substr(0, size));
        rest.remove_prefix(size);
        // Each text is handed to syslog or a trace as one C string.
        if (text.find('\0') != std::string::npos)
            ok = false;
        return text;
    }
};

} // namespace

const char *container_task_name(container_task task)
{
    const auto i = static_cast<size_t>(task);
    return i < CONTAINER_TASKS ? container_task_names[i] : "?";
}

bool container_task_parse(std::string_view name, container_task *task)
{
    for (int i = 0; i < CONTAINER_TASKS; ++i)
        if (name == container_task_names[i]) {
            *task = static_cast<container_task>(i);
            return true;
        }
    return false;
}

std::string container_result_encode(const container_result &result)
{
    std::string body;
    container_result_put(body, static_cast<uint8_t>(result.task));
    container_result_put(body, static_cast<uint8_t>(result.outcome));
    container_result_put(body, static_cast<uint8_t>(result.attempts));
    container_result_put(body, static_cast<int32_t>(result.code));
    container_result_put(body, static_cast<int32_t>(result.monitor));
    container_result_put(body, static_cast<uint64_t>(result.monitor_started));
    container_result_put_text(body, result.cause);
    const size_t count = std::min(result.messages.size(), CONTAINER_RESULT_MESSAGES_MAX);
    container_result_put(body, static_cast<uint8_t>(count));
    for (size_t i = 0; i < count; ++i) {
        const container_message &m = result.messages[i];
        container_result_put(body, static_cast<uint8_t>(m.trace ? 1 : 0));
        container_result_put(body, static_cast<int32_t>(m.priority_or_line));
        container_result_put_text(body, m.routine);
        container_result_put_text(body, m.text);
    }
    std::string out(CONTAINER_RESULT_MAGIC, sizeof CONTAINER_RESULT_MAGIC);
    container_result_put(out, static_cast<uint32_t>(body.size()));
    return out + body;
}

bool container_result_decode(std::string_view bytes, container_result *out)
{
    if (bytes.size() > CONTAINER_RESULT_MAX || bytes.size() < sizeof CONTAINER_RESULT_MAGIC ||
        memcmp(bytes.data(), CONTAINER_RESULT_MAGIC, sizeof CONTAINER_RESULT_MAGIC) != 0)
        return false;
    container_result_reader r{bytes.substr(sizeof CONTAINER_RESULT_MAGIC)};
    const auto length = r.take<uint32_t>();
    if (!r.ok || length != r.rest.size())
        return false;

    container_result got;
    const auto task = r.take<uint8_t>();
    const auto outcome = r.take<uint8_t>();
    got.attempts = r.take<uint8_t>();
    got.code = r.take<int32_t>();
    got.monitor = r.take<int32_t>();
    got.monitor_started = r.take<uint64_t>();
    got.cause = r.take_text();
    const auto count = r.take<uint8_t>();
    if (!r.ok || task >= CONTAINER_TASKS ||
        outcome > static_cast<uint8_t>(container_outcome::not_stopped) || got.attempts > 5 ||
        got.monitor < 0 || count > CONTAINER_RESULT_MESSAGES_MAX)
        return false;
    got.task = static_cast<container_task>(task);
    got.outcome = static_cast<container_outcome>(outcome);
    for (unsigned i = 0; i < count; ++i) {
        container_message m;
        const auto kind = r.take<uint8_t>();
        m.trace = kind == 1;
        m.priority_or_line = r.take<int32_t>();
        m.routine = r.take_text();
        m.text = r.take_text();
        // A log message's priority is a level alone: no facility of its own.
        if (!r.ok || kind > 1 ||
            (!m.trace && (m.priority_or_line < 0 || m.priority_or_line > 7 || !m.routine.empty())))
            return false;
        got.messages.push_back(std::move(m));
    }
    if (!r.ok || !r.rest.empty())
        return false;
    *out = std::move(got);
    return true;
}
