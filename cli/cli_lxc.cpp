// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * cli_lxc.cpp: what LXC and the kernel tell of a container, read-only:
 * its state, its init's process id and age, the board identity and the
 * addresses it sees, and the log file its configuration names.
 *
 * Changes never go this way: they are written to the configuration store
 * through the library, and the daemon acts on them.
 */
#include "cli.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <lxc/lxccontainer.h>

#include <array>

#include "beneath_file.h"
#include "c_ptr.h"
#include "container_name.h"
#include "glib_ptr.h"
#include "lxc_ref.h"
#include "unique_fd.h"

namespace {

/* A defined container's object, or empty. */
lxc_ref lxc_open(const std::string &name)
{
    lxc_ref c(lxc_container_new(name.c_str(), nullptr));
    if (c && !c->is_defined(c.get()))
        c.reset();
    return c;
}

/* The first line of a small file, without its end; "" when unreadable. */
std::string first_line(const std::string &path)
{
    gchar *text = nullptr;
    if (!g_file_get_contents(path.c_str(), &text, nullptr, nullptr))
        return "";
    glib_str_ptr owned(text);
    std::string line(text);
    line = line.substr(0, line.find('\n'));
    return line;
}

/* What show reads of a board identity file: more than its text ever is. */
constexpr size_t board_read_max = 64;

/* The first line of file, a board identity file below the container's
 * root; "" when it cannot be read. Everything below that root is the
 * container's to change, so the file is reached beneath it without
 * following a link, only a regular file is read (never a FIFO that would
 * hold show, never a device) and at most board_read_max bytes of it. */
std::string board_line(int root, const char *file)
{
    std::array<char, board_read_max> buffer{};
    const ssize_t got = beneath_file_read(root, file, buffer);
    if (got <= 0)
        return "";
    const std::string_view text(buffer.data(), static_cast<size_t>(got));
    return std::string(text.substr(0, text.find_first_of(std::string_view("\n\0", 2))));
}

/* The lines of a configuration file; none when it cannot be read. */
std::vector<std::string> config_lines(const char *path)
{
    std::vector<std::string> lines;
    gchar *text = nullptr;
    if (!g_file_get_contents(path, &text, nullptr, nullptr))
        return lines;
    glib_str_ptr owned(text);
    glib_strv_ptr split(g_strsplit(text, "\n", -1));
    for (char **line = split.get(); *line; line++)
        lines.emplace_back(*line);
    return lines;
}

/* The value of key on one line of an LXC configuration ("key = value",
 * blanks around either), or false when the line sets another key. */
bool config_line_value(std::string_view line, std::string_view key, std::string *value)
{
    std::string_view rest = line;
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t'))
        rest.remove_prefix(1);
    if (rest.substr(0, key.size()) != key)
        return false;
    rest.remove_prefix(key.size());
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t'))
        rest.remove_prefix(1);
    if (rest.empty() || rest.front() != '=')
        return false;
    rest.remove_prefix(1);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t'))
        rest.remove_prefix(1);
    while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\t' || rest.back() == '\r'))
        rest.remove_suffix(1);
    *value = std::string(rest);
    return true;
}

/* Seconds since the process started, from its start time in clock ticks
 * after boot and the time since boot; -1 when either is unknown. */
int64_t process_age(long pid)
{
    const std::string stat = first_line("/proc/" + std::to_string(pid) + "/stat");
    /* The command name may hold blanks and parentheses: count fields from
     * the last ')'. starttime is field 22, the 20th after it. */
    const size_t close = stat.rfind(')');
    if (close == std::string::npos)
        return -1;
    const char *p = stat.c_str() + close + 1;
    for (int field = 0; field < 19 && *p; field++) {
        while (*p == ' ')
            p++;
        while (*p && *p != ' ')
            p++;
    }
    char *end = nullptr;
    const unsigned long long start_ticks = strtoull(p, &end, 10);
    const double since_boot = g_ascii_strtod(first_line("/proc/uptime").c_str(), nullptr);
    const long ticks = sysconf(_SC_CLK_TCK);
    if (end == p || since_boot <= 0 || ticks <= 0)
        return -1;
    const double age = since_boot - static_cast<double>(start_ticks) / static_cast<double>(ticks);
    return age < 0 ? 0 : static_cast<int64_t>(age);
}

} // namespace

void cli_lxc_quiet()
{
    /* A log file of the process's own takes the place of every
     * container's for the life of the process, and the level lets nothing
     * below FATAL through (LXC would otherwise copy errors to standard
     * error). */
    lxc_log log{};
    log.name = nullptr;
    log.lxcpath = nullptr;
    log.file = "/dev/null";
    log.level = "FATAL";
    log.prefix = cli_program.data();
    log.quiet = true;
    (void)lxc_log_init(&log);
}

std::string cli_lxc_state(const std::string &name)
{
    lxc_ref c = lxc_open(name);
    if (!c)
        return "";
    const char *state = c->state(c.get());
    return state ? state : "";
}

cli_lxc_facts cli_lxc_facts_get(const std::string &name)
{
    cli_lxc_facts facts;
    lxc_ref c = lxc_open(name);
    if (!c || !c->is_running(c.get()))
        return facts;
    const pid_t pid = c->init_pid(c.get());
    if (pid <= 0)
        return facts;
    facts.pid = pid;
    facts.uptime_s = process_age(pid);
    /* The board files as the container sees them, through its own mounts
     * (the identity hook lays its files over the template's there): below
     * its init's root, which is the container's root. */
    const std::string root_path = "/proc/" + std::to_string(pid) + "/root";
    const unique_fd root(open(root_path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (root) {
        facts.serial_number = board_line(root.get(), "sys/devices/board00/serialnumber");
        facts.mac_address = board_line(root.get(), "sys/devices/board00/macaddress");
    }
    if (char **ips = c->get_ips(c.get(), nullptr, nullptr, 0)) {
        for (char **ip = ips; *ip; ip++) {
            facts.addresses.emplace_back(*ip);
            free(*ip);
        }
        free(ips);
    }
    return facts;
}

bool cli_lxc_defined(const std::string &name)
{
    const char *lxcpath = lxc_get_global_config_item("lxc.lxcpath");
    if (!lxcpath || !container_name_is_component(name))
        return false;
    glib_str_ptr config(g_build_filename(lxcpath, name.c_str(), "config", nullptr));
    struct stat st {};
    return stat(config.get(), &st) == 0;
}

bool cli_lxc_creating(const std::string &name)
{
    /* LXC marks a creation in progress with a file "partial" in the
     * container's directory and removes it when the creation is done. */
    const char *lxcpath = lxc_get_global_config_item("lxc.lxcpath");
    if (!lxcpath)
        return false;
    glib_str_ptr partial(g_build_filename(lxcpath, name.c_str(), "partial", nullptr));
    return access(partial.get(), F_OK) == 0;
}

std::string cli_lxc_config_value(const std::string &name, std::string_view key)
{
    /* Read from the configuration file itself: liblxc's getter does not
     * hand some keys (lxc.log.file) back once it has opened the file. The
     * last line for the key wins, as in LXC's own reading. */
    lxc_ref c = lxc_open(name);
    if (!c)
        return "";
    c_str_ptr config(c->config_file_name(c.get()));
    if (!config)
        return "";
    std::string value;
    for (const std::string &line : config_lines(config.get()))
        (void)config_line_value(line, key, &value);
    return value;
}

int64_t cli_lxc_root_id(const std::string &name)
{
    /* The file itself, as cli_lxc_defined asks: list reads it for every
     * container, and an LXC object would parse all of it. */
    const char *lxcpath = lxc_get_global_config_item("lxc.lxcpath");
    if (!lxcpath || !container_name_is_component(name))
        return CLI_LXC_NO_CONFIG;
    glib_str_ptr config(g_build_filename(lxcpath, name.c_str(), "config", nullptr));
    if (!g_file_test(config.get(), G_FILE_TEST_IS_REGULAR))
        return CLI_LXC_NO_CONFIG;
    std::vector<std::string> entries;
    std::string value;
    for (const std::string &line : config_lines(config.get()))
        if (config_line_value(line, "lxc.idmap", &value))
            entries.push_back(value);
    return cli_format_idmap_root(entries);
}

std::string cli_lxc_log_file(const std::string &name)
{
    return cli_lxc_config_value(name, "lxc.log.file");
}

int cli_lxc_log_open(const std::string &path)
{
    /* Walked from "/" with no link followed on the way: below a directory
     * a container's owner may write to, a link planted for its log would
     * otherwise have this command read a host file as root. */
    const unique_fd root(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!root)
        return -1;
    size_t skip = 0;
    while (skip < path.size() && path[skip] == '/')
        skip++;
    return beneath_file_open(root.get(), path.c_str() + skip, O_RDONLY);
}

int64_t cli_lxc_log_size(const std::string &path)
{
    const unique_fd fd(path.empty() ? -1 : cli_lxc_log_open(path));
    struct stat st {};
    if (!fd || fstat(fd.get(), &st) != 0)
        return 0;
    return st.st_size;
}

std::vector<std::string> cli_lxc_log_lines(const std::string &path, int64_t offset)
{
    std::vector<std::string> lines;
    /* What one failed start writes is small; cap what is read all the same. */
    constexpr size_t read_max = 64 * 1024;
    const unique_fd fd(path.empty() ? -1 : cli_lxc_log_open(path));
    if (!fd)
        return lines;
    std::string text(read_max, '\0');
    size_t got = 0;
    while (got < text.size()) {
        const ssize_t n = pread(fd.get(), text.data() + got, text.size() - got,
                                static_cast<off_t>(offset) + static_cast<off_t>(got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    text.resize(got);
    size_t begin = 0;
    while (begin < text.size()) {
        size_t end = text.find('\n', begin);
        if (end == std::string::npos)
            end = text.size();
        if (end > begin)
            lines.push_back(text.substr(begin, end - begin));
        begin = end + 1;
    }
    return lines;
}
