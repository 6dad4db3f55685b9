// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * store_position.cpp: how far the daemon has acted on each of its watches,
 * kept in its runtime directory beside the status files, so that after a
 * restart of its own it resumes where it stopped: a change written while it
 * was down is acted on when it starts, and none twice.
 *
 * The file, STORE_POSITION_FILE in container_report_dir, is text, one line
 * per watch in the table's order after a first line naming the format:
 *
 *     orvo_containerd positions 1
 *     PATTERN REVISION PARTS        (five times: name, bridge-group, ...)
 *
 * REVISION is the store's revision of the last change of that watch the
 * daemon acted on, PARTS how many changes of that revision it acted on (a
 * prune's leaves share one revision), both decimal; PARTS 0 says only that
 * nothing after REVISION was acted on (where the daemon started from).
 *
 * It is replaced whole (a new file renamed over the old), so a daemon
 * killed at any moment leaves the old or the new one, never a torn one.
 * /run is memory: after a boot there is none, and the daemon starts from
 * the store's revision of that moment, as it always did.
 */
#include "containerd.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr std::string_view STORE_POSITION_HEADER = "orvo_containerd positions 1";
// Far more than any file this daemon writes; a bigger one is not its.
constexpr size_t STORE_POSITION_MAX = 4096;

std::string store_position_path()
{
    return std::string(container_report_dir) + "/" + STORE_POSITION_FILE;
}

bool store_position_number(std::string_view text, uint64_t *out)
{
    // As written: digits only, no leading zero.
    if (text.empty() || text.size() > 20 || text[0] < '0' || text[0] > '9' ||
        (text[0] == '0' && text.size() > 1))
        return false;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
    return ec == std::errc() && end == text.data() + text.size();
}

} // namespace

bool store_position_parse(std::string_view text, store_position out[5])
{
    store_position got[5];
    size_t at = 0;
    auto next_line = [&](std::string_view *line) {
        const size_t end = text.find('\n', at);
        if (end == std::string_view::npos)
            return false; // every line ends in a newline, the last one too
        *line = text.substr(at, end - at);
        at = end + 1;
        return true;
    };
    std::string_view line;
    if (!next_line(&line) || line != STORE_POSITION_HEADER)
        return false;
    for (size_t i = 0; i < 5; ++i) {
        if (!next_line(&line))
            return false;
        const std::string_view pattern(container_watches[i].pattern);
        if (line.size() <= pattern.size() || line.substr(0, pattern.size()) != pattern ||
            line[pattern.size()] != ' ')
            return false;
        line.remove_prefix(pattern.size() + 1);
        const size_t blank = line.find(' ');
        if (blank == std::string_view::npos ||
            !store_position_number(line.substr(0, blank), &got[i].revision) ||
            !store_position_number(line.substr(blank + 1), &got[i].parts))
            return false;
        // Revision 0 is before the first write: nothing of it was acted on.
        if (got[i].revision == 0 && got[i].parts != 0)
            return false;
    }
    if (at != text.size())
        return false;
    for (size_t i = 0; i < 5; ++i)
        out[i] = got[i];
    return true;
}

std::string store_position_format(const store_position positions[5])
{
    std::string text(STORE_POSITION_HEADER);
    text += '\n';
    for (size_t i = 0; i < 5; ++i) {
        text += container_watches[i].pattern;
        text += ' ' + std::to_string(positions[i].revision) + ' ' +
                std::to_string(positions[i].parts) + '\n';
    }
    return text;
}

int store_position_read(store_position out[5])
{
    const std::string path = store_position_path();
    const unique_fd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd)
        return -errno;
    std::string text(STORE_POSITION_MAX + 1, '\0');
    size_t got = 0;
    for (;;) {
        const ssize_t n = read(fd.get(), text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -errno;
        if (n == 0 || (got += static_cast<size_t>(n)) == text.size())
            break;
    }
    text.resize(got);
    if (got > STORE_POSITION_MAX || !store_position_parse(text, out))
        return -EBADMSG;
    return 0;
}

int store_position_write(const store_position positions[5])
{
    const std::string dir(container_report_dir);
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
        return -errno;
    const std::string path = store_position_path();
    const std::string temp = dir + "/." + STORE_POSITION_FILE + ".new";
    const std::string text = store_position_format(positions);
    {
        const unique_fd fd(
            open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (!fd)
            return -errno;
        size_t done = 0;
        while (done < text.size()) {
            const ssize_t n = write(fd.get(), text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                const int err = n < 0 ? errno : EIO;
                (void)unlink(temp.c_str());
                return -err;
            }
            done += static_cast<size_t>(n);
        }
    }
    if (rename(temp.c_str(), path.c_str()) != 0) {
        const int err = errno;
        (void)unlink(temp.c_str());
        return -err;
    }
    return 0;
}
