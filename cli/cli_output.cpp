// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * cli_output.cpp: how orvo-container speaks: messages on standard error
 * under the command's name, JSON on standard output through json-glib.
 */
#include "cli.h"

#include <cerrno>
#include <cstdarg>

void cli_output_error(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    fprintf(stderr, "%.*s: ", static_cast<int>(cli_program.size()), cli_program.data());
    vfprintf(stderr, format, ap);
    fputc('\n', stderr);
    va_end(ap);
}

bool cli_output_json(JsonBuilder *builder)
{
    JsonNode *root = json_builder_get_root(builder);
    if (!root)
        return false;
    JsonGenerator *gen = json_generator_new();
    json_generator_set_root(gen, root);
    json_generator_set_pretty(gen, TRUE);
    json_generator_set_indent(gen, 2);
    gsize length = 0;
    gchar *text = json_generator_to_data(gen, &length);
    g_object_unref(gen);
    json_node_unref(root);
    bool ok = fwrite(text, 1, length, stdout) == length && fputc('\n', stdout) != EOF &&
              fflush(stdout) == 0;
    g_free(text);
    if (!ok)
        cli_output_error("cannot write the JSON output: %s", g_strerror(errno));
    return ok;
}

void cli_output_json_usage(JsonBuilder *builder, double cpu_percent, uint64_t cpu_usage_ns,
                           int64_t memory_bytes, int64_t kmem_bytes)
{
    json_builder_set_member_name(builder, "cpu_percent");
    json_builder_add_double_value(builder, cpu_percent);
    json_builder_set_member_name(builder, "cpu_usage_ns");
    json_builder_add_int_value(builder, static_cast<gint64>(cpu_usage_ns));
    json_builder_set_member_name(builder, "memory_bytes");
    json_builder_add_int_value(builder, memory_bytes);
    json_builder_set_member_name(builder, "kmem_bytes");
    json_builder_add_int_value(builder, kmem_bytes);
}
