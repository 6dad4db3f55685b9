// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * container_result.cpp: what a work program tells the daemon on its pipe:
 * each message as it happens, so that the daemon logs it then (a start
 * that hangs, or is ended at its limit, has told its beginning), then one
 * result as it ends. The daemon reads it as it would any outside input: a
 * program cut short, a stale program of another build or a damaged pipe
 * must give "no result", never a wrong one or a read past its end.
 *
 * A stream of frames, each "OWM1" (a message) or "OWR1" (the result, last)
 * and a u32 length of what follows, in the host's byte order (both ends
 * are one machine). A message: u8 kind (0 log, 1 trace), i32 priority or
 * line, text routine, text text. The result: u8 task, u8 outcome, u8
 * attempts, i32 code, i32 monitor, u64 monitor start, text cause, u8
 * message count and as many messages (logged after those told before it).
 * A text is u32 length and its bytes.
 */
#include "containerd.h"

#include <cstring>

namespace {

constexpr char CONTAINER_RESULT_MAGIC[4] = {'O', 'W', 'R', '1'};
constexpr char CONTAINER_MESSAGE_MAGIC[4] = {'O', 'W', 'M', '1'};
constexpr size_t CONTAINER_FRAME_HEAD = sizeof CONTAINER_RESULT_MAGIC + sizeof(uint32_t);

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

void container_message_put(std::string &out, const container_message &m)
{
    container_result_put(out, static_cast<uint8_t>(m.trace ? 1 : 0));
    container_result_put(out, static_cast<int32_t>(m.priority_or_line));
    container_result_put_text(out, m.routine);
    container_result_put_text(out, m.text);
}

std::string container_frame(const char (&magic)[4], const std::string &body)
{
    std::string out(magic, sizeof magic);
    container_result_put(out, static_cast<uint32_t>(body.size()));
    return out + body;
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

// A message as told, checked: a log message's priority is a level alone
// (no facility of its own).
bool container_message_take(container_result_reader &r, container_message *m)
{
    const auto kind = r.take<uint8_t>();
    m->trace = kind == 1;
    m->priority_or_line = r.take<int32_t>();
    m->routine = r.take_text();
    m->text = r.take_text();
    return r.ok && kind <= 1 &&
           (m->trace ||
            (m->priority_or_line >= 0 && m->priority_or_line <= 7 && m->routine.empty()));
}

void container_stream_refuse(container_stream *s)
{
    s->broken = true;
    s->pending.clear();
    s->result.reset();
}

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
    for (size_t i = 0; i < count; ++i)
        container_message_put(body, result.messages[i]);
    return container_frame(CONTAINER_RESULT_MAGIC, body);
}

std::string container_message_encode(const container_message &message)
{
    std::string body;
    container_message_put(body, message);
    return container_frame(CONTAINER_MESSAGE_MAGIC, body);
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
        if (!container_message_take(r, &m))
            return false;
        got.messages.push_back(std::move(m));
    }
    if (!r.ok || !r.rest.empty())
        return false;
    *out = std::move(got);
    return true;
}

bool container_stream_take(container_stream *s, std::string_view bytes,
                           std::vector<container_message> *told)
{
    if (s->broken)
        return false;
    s->pending.append(bytes);
    size_t at = 0;
    while (s->pending.size() - at >= CONTAINER_FRAME_HEAD) {
        const std::string_view rest = std::string_view(s->pending).substr(at);
        const bool message = memcmp(rest.data(), CONTAINER_MESSAGE_MAGIC, 4) == 0;
        uint32_t length = 0;
        memcpy(&length, rest.data() + 4, sizeof length);
        // Nothing may follow the result; no frame is larger than a result.
        if (s->result || (!message && memcmp(rest.data(), CONTAINER_RESULT_MAGIC, 4) != 0) ||
            length > CONTAINER_RESULT_MAX - CONTAINER_FRAME_HEAD) {
            container_stream_refuse(s);
            return false;
        }
        if (rest.size() - CONTAINER_FRAME_HEAD < length)
            break; // the rest of the frame is still on its way
        const std::string_view frame = rest.substr(0, CONTAINER_FRAME_HEAD + length);
        if (message) {
            container_result_reader r{frame.substr(CONTAINER_FRAME_HEAD)};
            container_message m;
            if (s->messages >= CONTAINER_RESULT_MESSAGES_MAX || !container_message_take(r, &m) ||
                !r.rest.empty()) {
                container_stream_refuse(s);
                return false;
            }
            ++s->messages;
            told->push_back(std::move(m));
        } else {
            container_result result;
            if (!container_result_decode(frame, &result)) {
                container_stream_refuse(s);
                return false;
            }
            told->insert(told->end(), result.messages.begin(), result.messages.end());
            s->result = std::move(result);
        }
        at += frame.size();
    }
    s->pending.erase(0, at);
    return true;
}

bool container_stream_result(const container_stream &s, container_result *out)
{
    // A partial frame at the end is a program cut short while it told.
    if (s.broken || !s.pending.empty() || !s.result)
        return false;
    *out = *s.result;
    return true;
}
