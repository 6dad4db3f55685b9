// SPDX-License-Identifier: GPL-2.0-or-later
#include "interface.h"

#include <gtest/gtest.h>

#include <net/if.h>
#include <string>

TEST(Interface, IndexOfExistingAndMissingInterfaces)
{
    ASSERT_EQ(interface_init(), 0);
    // Every network namespace has a loopback interface.
    EXPECT_EQ(interface_ifindex_get("lo"), static_cast<int>(if_nametoindex("lo")));
    EXPECT_GT(interface_ifindex_get("lo"), 0);

    // An overlong name (IFNAMSIZ+4 bytes) is refused by the kernel lookup. Like the empty name, it
    // must give 0 rather than an error.
    const std::string overlong(IFNAMSIZ + 4, 'x');
    for (const char *name : {"orvo-none0", "", "br-1", overlong.c_str()})
        EXPECT_EQ(interface_ifindex_get(name), 0) << name;
    // A null name is answered as 0 before any kernel lookup is made.
    EXPECT_EQ(interface_ifindex_get(nullptr), 0);
}
