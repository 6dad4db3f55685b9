// SPDX-License-Identifier: GPL-3.0-or-later
/*
 * error.cpp: the current error number and message. A message longer than
 * its buffer is cut rather than refused: raising an error cannot fail.
 */
#include "host.h"

#include <grub_host.h>

#include <array>
#include <cstdarg>
#include <cstdio>

namespace {

std::array<char, 256> error_message{};

} // namespace

extern "C" {

grub_err_t grub_errno = GRUB_ERR_NONE;

grub_err_t grub_error(grub_err_t n, const char *fmt, ...)
{
    grub_errno = n;
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(error_message.data(), error_message.size(), fmt, ap);
    va_end(ap);
    return n;
}

const char *grub_host_errmsg(void)
{
    return error_message.data();
}

} // extern "C"

void error_reset()
{
    grub_errno = GRUB_ERR_NONE;
    error_message[0] = '\0';
}
