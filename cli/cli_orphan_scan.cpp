// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * cli_orphan_scan.cpp: the directories of LXC's path that look like a
 * container no record names. Apart from cli_orphan.cpp, which asks the
 * store and the daemon's status files, so that the reading of a directory
 * that anyone with root may have filled can be tested on its own.
 */
#include "cli.h"

#include <algorithm>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "container_name.h"
#include "unique_fd.h"

std::vector<std::string> cli_orphan_scan(const char *lxcpath,
                                         const std::vector<std::string> &records)
{
    std::vector<std::string> orphans;
    unique_fd dirfd(open(lxcpath, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dirfd)
        return orphans;
    DIR *dir = fdopendir(dirfd.get());
    if (dir == nullptr)
        return orphans;
    const int fd = dirfd.release(); // the stream owns it now
    while (const dirent *e = readdir(dir)) {
        const std::string_view name(e->d_name);
        if (!container_name_is_component(name) || name[0] == '.')
            continue;
        if (std::find(records.begin(), records.end(), name) != records.end())
            continue;
        // Looked at below the directory's descriptor, no link followed: a
        // name is an orphan for what its own directory holds.
        struct stat st {};
        const std::string config = std::string(name) + "/config";
        const std::string partial = std::string(name) + "/partial";
        if (fstatat(fd, config.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ||
            fstatat(fd, partial.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
            orphans.emplace_back(name);
    }
    closedir(dir);
    std::sort(orphans.begin(), orphans.end());
    return orphans;
}
