// SPDX-License-Identifier: GPL-2.0-or-later
// The container checksum against published CRC-32 values and against a
// table-driven CRC-32 written independently here, over many names.
#include "identity_hook.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>

namespace {

// Classic byte-at-a-time table CRC-32 (Sarwate), built from the normal
// polynomial 0x04C11DB7 by reflecting it, not from the constant under test.
std::uint32_t reference_crc32(std::string_view text)
{
    std::uint32_t normal = 0x04C11DB7u, reflected = 0;
    for (int bit = 0; bit < 32; ++bit)
        if (normal & (1u << bit))
            reflected |= 1u << (31 - bit);
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t n = 0; n < 256; ++n) {
        std::uint32_t c = n;
        for (int k = 0; k < 8; ++k)
            c = (c & 1u) ? reflected ^ (c >> 1) : c >> 1;
        table[n] = c;
    }
    std::uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char byte : text)
        crc = table[(crc ^ byte) & 0xFFu] ^ (crc >> 8);
    return crc ^ 0xFFFFFFFFu;
}

std::uint32_t checksum_of(std::string_view text)
{
    return container_checksum({reinterpret_cast<const unsigned char *>(text.data()), text.size()});
}

TEST(ContainerChecksum, KnownValues)
{
    struct Case {
        std::string_view input;
        std::uint32_t crc;
    };
    const Case cases[] = {
        {"", 0x00000000u},
        {"123456789", 0xCBF43926u}, // the CRC-32 check value
        {"abc\n", 0x4788814Eu},
        {"\n", 0x32D70693u},
        {"h\n", 0x0C281A4Eu},
        {"gu\n", 0x0044601Au},
        // Octets above 0x7F count as unsigned.
        {std::string_view("\x00\xff\x80", 3), 0x81DDA740u},
        {"\xe9t\xe9\n", 0xB6A2B099u},
    };
    for (const Case &c : cases)
        EXPECT_EQ(checksum_of(c.input), c.crc) << "input of " << c.input.size() << " bytes";
}

TEST(ContainerChecksum, MatchesIndependentCrcOverManyNames)
{
    // Names as the hook sees them: 0 to 126 bytes of any octet but NUL (the
    // high ones catch a signed-char slip), then the newline.
    std::mt19937 random(12345);
    std::uniform_int_distribution<int> length(0, 126), octet(1, 255);
    for (int round = 0; round < 20000; ++round) {
        std::string input(static_cast<std::size_t>(length(random)), '\0');
        for (char &c : input)
            c = static_cast<char>(octet(random));
        input += '\n';
        ASSERT_EQ(checksum_of(input), reference_crc32(input)) << "round " << round;
    }
}

} // namespace
