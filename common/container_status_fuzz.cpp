// SPDX-License-Identifier: LGPL-2.1-or-later
/*
 * container_status_fuzz.cpp: a status file's text as the command and the
 * library read it from the daemon's directory. Whatever the bytes, the
 * parser takes them without fault, and what it makes of them is stable:
 * written out and read again it reads the same, and the text written is
 * bounded and of whole lines.
 */
#include "container_status.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > CONTAINER_STATUS_MAX)
        size = CONTAINER_STATUS_MAX;
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    const container_status first = container_status_parse(text);
    const std::string written = container_status_format(first);
    if (written.size() > CONTAINER_STATUS_MAX || (!written.empty() && written.back() != '\n'))
        abort();
    const container_status again = container_status_parse(written);
    if (container_status_format(again) != written)
        abort();
    if (again.failed_cause.size() > CONTAINER_STATUS_CAUSE_MAX)
        abort();
    (void)container_status_failed_since(again, "start", first.seq);
    (void)container_status_started_last(again);
    return 0;
}
