// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * cli.cpp: veldrin, the store's command.
 *
 *   veldrin get PATH | set PATH VALUE | search PATH/ | prune PATH
 *         | watch PATTERN | watches | dump [PATH]
 *
 * Output, one item a line: get prints the value; search the children's
 * paths; dump "PATH VALUE" for every leaf; watch "PATH VALUE" for each
 * change, "PATH" alone when the leaf was removed, until interrupted;
 * watches "PATTERN PID" for every registration the server holds. Exit
 * status 0 on success, 1 with one message on standard error otherwise.
 */
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <poll.h>
#include <unistd.h>

#include "veldrin.h"
#include "client.h"

namespace {

volatile sig_atomic_t cli_stop = 0;

int cli_fail(const char *op, const char *object, int err)
{
    /* Every argument the server or the library can find invalid is a
     * path or a pattern. */
    const char *cause = err == EINVAL ? "not a valid path (absolute, UTF-8 text without control "
                                        "characters, no empty, \".\", \"..\" or \"*\" component)"
                                      : strerror(err);
    fprintf(stderr, "veldrin: %s %s: %s\n", op, object, cause);
    return 1;
}

/* Splits a leaf path at its last "/" into what veldrin_set_string and
 * veldrin_get_string take. */
bool cli_split(const char *path, std::string &record, std::string &leaf)
{
    if (!path_leaf_valid(path))
        return false;
    std::string_view p(path);
    size_t slash = p.rfind('/');
    record.assign(p.substr(0, slash));
    leaf.assign(p.substr(slash + 1));
    return true;
}

int cli_get(char **argv)
{
    std::string record, leaf;
    if (!cli_split(argv[0], record, leaf))
        return cli_fail("get", argv[0], EINVAL);
    char *value = veldrin_get_string(record.c_str(), leaf.c_str());
    if (!value) {
        if (errno == ENOENT) {
            fprintf(stderr, "veldrin: get %s: no such leaf\n", argv[0]);
            return 1;
        }
        return cli_fail("get", argv[0], errno);
    }
    printf("%s\n", value);
    free(value);
    return 0;
}

int cli_set(char **argv)
{
    std::string record, leaf;
    if (!cli_split(argv[0], record, leaf))
        return cli_fail("set", argv[0], EINVAL);
    if (!veldrin_set_string(record.c_str(), leaf.c_str(), argv[1]))
        return cli_fail("set", argv[0], errno);
    return 0;
}

int cli_search(char **argv)
{
    errno = 0;
    GList *list = veldrin_search(argv[0]);
    if (!list && errno)
        return cli_fail("search", argv[0], errno);
    for (GList *l = list; l; l = l->next)
        printf("%s\n", static_cast<char *>(l->data));
    g_list_free_full(list, free);
    return 0;
}

int cli_prune(char **argv)
{
    if (!veldrin_prune(argv[0]))
        return cli_fail("prune", argv[0], errno);
    return 0;
}

bool cli_print_change(const char *path, const char *value)
{
    if (value)
        printf("%s %s\n", path, value);
    else
        printf("%s\n", path);
    fflush(stdout);
    return true;
}

void cli_on_signal(int)
{
    cli_stop = 1;
}

int cli_watch(char **argv)
{
    struct sigaction sa {};
    sa.sa_handler = cli_on_signal; /* no SA_RESTART: poll must return */
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    int fd = veldrin_process(true);
    if (fd < 0)
        return cli_fail("watch", argv[0], errno);
    if (!path_pattern_valid(argv[0]))
        return cli_fail("watch", argv[0], EINVAL);
    if (!veldrin_watch(argv[0], cli_print_change))
        return cli_fail("watch", argv[0], errno);
    while (!cli_stop) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, -1) < 0)
            continue;
        char b;
        ssize_t r = read(fd, &b, 1);
        (void)r;
        veldrin_process(true);
    }
    return 0;
}

/* The two requests that only this command makes go over its own
 * connection, outside libveldrin's interface, page by page as the
 * library's search does. */
int cli_watches(char **)
{
    Veldrin__Request req = VELDRIN__REQUEST__INIT;
    req.op = VELDRIN__REQUEST__OP__WATCHES;
    bool whole = call_listing(req, [](const Veldrin__Reply &reply) {
        for (size_t i = 0; i < reply.n_watches; i++) {
            const Veldrin__Registration *r = reply.watches[i];
            printf("%.*s %d\n", int(r->pattern.len),
                   reinterpret_cast<const char *>(r->pattern.data), int(r->pid));
        }
        return true;
    });
    return whole ? 0 : cli_fail("list", "watches", errno);
}

int cli_dump(char **argv)
{
    const char *node = argv[0] ? argv[0] : "/";
    if (!path_node_valid(node))
        return cli_fail("dump", node, EINVAL);
    Veldrin__Request req = VELDRIN__REQUEST__INIT;
    req.op = VELDRIN__REQUEST__OP__DUMP;
    req.has_path = true;
    req.path = pb_bytes(node);
    bool whole = call_listing(req, [](const Veldrin__Reply &reply) {
        for (size_t i = 0; i < reply.n_leaves; i++) {
            const Veldrin__Leaf *l = reply.leaves[i];
            printf("%.*s %.*s\n", int(l->path.len), reinterpret_cast<const char *>(l->path.data),
                   int(l->value.len), reinterpret_cast<const char *>(l->value.data));
        }
        return true;
    });
    return whole ? 0 : cli_fail("dump", node, errno);
}

struct cli_command {
    const char *word;
    int min_args, max_args;
    int (*run)(char **argv);
};
const cli_command CLI_COMMANDS[] = {
    {"get", 1, 1, cli_get},     {"set", 2, 2, cli_set},     {"search", 1, 1, cli_search},
    {"prune", 1, 1, cli_prune}, {"watch", 1, 1, cli_watch}, {"watches", 0, 0, cli_watches},
    {"dump", 0, 1, cli_dump},
};

const char USAGE[] = "usage: veldrin get PATH | set PATH VALUE | search PATH/ | prune PATH\n"
                     "               | watch PATTERN | watches | dump [PATH]\n";

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        fputs(USAGE, stderr);
        return 1;
    }
    for (const cli_command &c : CLI_COMMANDS) {
        if (strcmp(argv[1], c.word))
            continue;
        int n = argc - 2;
        if (n < c.min_args || n > c.max_args) {
            fprintf(stderr, "veldrin: %s takes %s\n%s", c.word,
                    c.max_args == 0 ? "no argument"
                                    : (n < c.min_args ? "more arguments" : "fewer arguments"),
                    USAGE);
            return 1;
        }
        /* Said once here, so that a later ENOENT can only mean "no such
         * leaf". */
        if (!call_ensure())
            return cli_fail("connect to", call_socket_path().c_str(), errno);
        int rc = c.run(argv + 2);
        if (fflush(stdout) != 0)
            return cli_fail("write", "standard output", errno);
        return rc ? 1 : 0;
    }
    fprintf(stderr, "veldrin: unknown command %s\n%s", argv[1], USAGE);
    return 1;
}
