// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * containerd_recorded.cpp: what the recorded build of the daemon (the order
 * test's, over veldrin_recorder.cpp) changes. It runs on the host, outside
 * the sandbox, beside other builds' tests: its lock and its positions go
 * beside its record rather than in the host's /run/orvo_containerd.
 */
#include "containerd.h"

#include <cstdlib>
#include <string>

namespace {

__attribute__((constructor)) void containerd_recorded_paths()
{
    static std::string lock, dir;
    const char *record = getenv("VELDRIN_RECORD");
    if (record == nullptr)
        return;
    lock = record;
    lock += ".lock";
    daemon_lock_path = lock.c_str();
    dir = record;
    dir = dir.substr(0, dir.rfind('/'));
    container_report_dir = dir.c_str();
}

} // namespace
