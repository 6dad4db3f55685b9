// SPDX-License-Identifier: GPL-3.0-or-later
/*
 * dl.cpp: the modules linked into a host test, loaded and unloaded by name
 * as insmod and rmmod do. As in the loader, loading a loaded module only
 * counts one more reference, and a module with more than one is never
 * unloaded: rmmod refuses it, and leaves the count as it is.
 */
#include <grub/dl.h>
#include <grub/err.h>
#include <grub_host.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

struct grub_dl {
    const char *name;
    void (*init)(grub_dl_t);
    void (*fini)(void);
    unsigned refs; // 0 while not loaded
};

namespace {

// Filled before main by each module's constructor; never shrinks, so the
// records handed to init entries stay valid.
std::vector<grub_dl> &dl_list()
{
    static std::vector<grub_dl> list;
    return list;
}

grub_dl *dl_find(const char *name)
{
    if (name == nullptr)
        return nullptr;
    for (grub_dl &mod : dl_list())
        if (std::strcmp(mod.name, name) == 0)
            return &mod;
    return nullptr;
}

} // namespace

extern "C" {

void grub_host_module_add(const char *name, void (*init)(grub_dl_t), void (*fini)(void))
{
    // Runs before main, where an exception could only end the process.
    try {
        dl_list().push_back(grub_dl{name, init, fini, 0});
    } catch (const std::bad_alloc &) {
        std::abort();
    }
}

grub_err_t grub_host_module_load(const char *name)
{
    grub_dl *mod = dl_find(name);
    if (mod == nullptr)
        return grub_error(GRUB_ERR_FILE_NOT_FOUND, "no module `%s' in this program",
                          name != nullptr ? name : "");
    if (mod->refs++ == 0)
        mod->init(mod);
    return GRUB_ERR_NONE;
}

grub_err_t grub_host_module_unload(const char *name)
{
    grub_dl *mod = dl_find(name);
    if (mod == nullptr || mod->refs == 0)
        return grub_error(GRUB_ERR_BAD_ARGUMENT, "no such module");
    if (mod->refs > 1)
        return grub_error(GRUB_ERR_BAD_ARGUMENT, "cannot unload referenced module");
    mod->fini();
    mod->refs = 0;
    return GRUB_ERR_NONE;
}

} // extern "C"
