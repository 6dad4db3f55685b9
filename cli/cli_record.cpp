// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * cli_record.cpp: the verbs that make, remove, start and stop a container,
 * and the checks every verb on a container makes first.
 *
 * The library's setters create a leaf for any name, record or not, and the
 * daemon ignores a start for a container LXC does not know: left alone, a
 * typing error would leave a stray record or a wish that nothing acts on.
 * So every verb but create asks for an existing record, and start for a
 * container that LXC has.
 */
#include "cli.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include <unistd.h>

#include <orvo_container.h>

namespace {

constexpr const char *store_refused = "the configuration store refused the change";

/* Runs the library's create and shows the seconds that pass; the library
 * blocks for up to 30 seconds and says nothing meanwhile. The call stays on
 * the main thread and a ticker thread does the showing: LXC keeps
 * per-thread state that a worker thread would take with it when it ends. */
int32_t create_with_progress(const std::string &name)
{
    using clock = std::chrono::steady_clock;
    const clock::time_point begin = clock::now();
    std::mutex lock;
    std::condition_variable done_changed;
    bool done = false;

    printf("Creating container %s... ", name.c_str());
    fflush(stdout);
    std::thread ticker;
    try {
        ticker = std::thread([&] {
            std::unique_lock<std::mutex> held(lock);
            for (long shown = 1;; shown++) {
                if (done_changed.wait_until(held, begin + std::chrono::seconds(shown),
                                            [&] { return done; }))
                    return;
                printf("\rCreating container %s... %ld s ", name.c_str(), shown);
                fflush(stdout);
            }
        });
    } catch (const std::system_error &) {
        /* no ticker: the outcome alone is shown */
    }
    int32_t rc = orvo_container_create(name.c_str());
    if (ticker.joinable()) {
        {
            std::lock_guard<std::mutex> held(lock);
            done = true;
        }
        done_changed.notify_one();
        ticker.join();
    }
    long secs = std::chrono::duration_cast<std::chrono::seconds>(clock::now() - begin).count();
    printf("\rCreating container %s... %s after %ld s\x1b[K\n", name.c_str(),
           rc == 0 ? "created" : "failed", secs);
    fflush(stdout);
    return rc;
}

} // namespace

bool cli_record_name_check(std::string_view operation, const std::string &name)
{
    char *msg = nullptr;
    if (orvo_container_name_validate(name.c_str(), &msg))
        return true;
    cli_cstr owned(msg);
    cli_output_error("cannot %.*s container %s: %s", static_cast<int>(operation.size()),
                     operation.data(), name.c_str(), msg ? msg : "Invalid container name");
    return false;
}

bool cli_record_known(const std::string &name)
{
    GList *names = orvo_container_list_all();
    bool found = false;
    for (GList *l = names; l && !found; l = l->next)
        found = name == static_cast<const char *>(l->data);
    orvo_container_list_free(names);
    return found;
}

bool cli_record_require(std::string_view operation, const std::string &name)
{
    if (!cli_record_name_check(operation, name))
        return false;
    if (cli_record_known(name))
        return true;
    cli_output_error("cannot %.*s container %s: no such container",
                     static_cast<int>(operation.size()), operation.data(), name.c_str());
    return false;
}

cli_status cli_record_create(const cli_request &req)
{
    const std::string name(req.args[0]);
    if (!cli_record_name_check("create", name))
        return cli_status::failed;
    /* A record whose container LXC lacks is a creation that timed out:
     * writing the name again is how it is retried. */
    if (cli_record_known(name) && orvo_container_exists(name.c_str())) {
        cli_output_error("cannot create container %s: it already exists", name.c_str());
        return cli_status::failed;
    }
    int32_t rc =
        isatty(STDOUT_FILENO) ? create_with_progress(name) : orvo_container_create(name.c_str());
    if (rc == 0)
        return cli_status::ok;
    if (cli_record_known(name))
        cli_output_error("cannot create container %s: it was not made within 30 seconds "
                         "(is orvo_containerd running?)",
                         name.c_str());
    else
        cli_output_error("cannot create container %s: the configuration store refused the "
                         "record",
                         name.c_str());
    return cli_status::failed;
}

cli_status cli_record_destroy(const cli_request &req)
{
    const std::string name(req.args[0]);
    if (!cli_record_require("destroy", name))
        return cli_status::failed;
    if (orvo_container_destroy(name.c_str()) != 0) {
        cli_output_error("cannot destroy container %s: %s", name.c_str(), store_refused);
        return cli_status::failed;
    }
    return cli_status::ok;
}

cli_status cli_record_start(const cli_request &req)
{
    const std::string name(req.args[0]);
    if (!cli_record_require("start", name))
        return cli_status::failed;
    if (!orvo_container_exists(name.c_str())) {
        cli_output_error("cannot start container %s: it has not been created "
                         "(LXC does not know it)",
                         name.c_str());
        return cli_status::failed;
    }
    if (orvo_container_state_set(name.c_str(), true) != 0) {
        cli_output_error("cannot start container %s: %s", name.c_str(), store_refused);
        return cli_status::failed;
    }
    return cli_status::ok;
}

cli_status cli_record_stop(const cli_request &req)
{
    const std::string name(req.args[0]);
    if (!cli_record_require("stop", name))
        return cli_status::failed;
    if (orvo_container_state_set(name.c_str(), false) != 0) {
        cli_output_error("cannot stop container %s: %s", name.c_str(), store_refused);
        return cli_status::failed;
    }
    return cli_status::ok;
}
