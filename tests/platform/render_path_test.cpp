#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/render_path.h"

namespace tavo::test {
namespace {

// Extension lists as Mesa and the NVIDIA driver report them.
constexpr const char* MESA_SOFTWARE = "EGL_MESA_device_software EGL_EXT_device_drm_render_node";
constexpr const char* MESA_GPU = "EGL_EXT_device_drm EGL_EXT_device_drm_render_node";
constexpr const char* NVIDIA_GPU = "EGL_NV_device_cuda EGL_EXT_device_drm";

using Devices = std::optional<std::vector<std::string>>;

TEST(RenderPath, SoftwareOnlyWhenEveryDeviceIsASoftwareRasteriserOrTheUserSaysSo) {
    struct Case {
        const char* name;
        std::optional<std::string> user_choice;
        bool engine_variable_set;
        Devices devices;
        RenderPath expected;
    };
    const std::vector<Case> cases = {
        {"no GPU: Mesa's software device alone",
         {},
         false,
         Devices{{MESA_SOFTWARE}},
         RenderPath::Software},
        {"a GPU beside the software device",
         {},
         false,
         Devices{{MESA_GPU, MESA_SOFTWARE}},
         RenderPath::EngineDefault},
        {"a proprietary driver's GPU", {}, false, Devices{{NVIDIA_GPU}}, RenderPath::EngineDefault},
        {"devices not listed", {}, false, std::nullopt, RenderPath::EngineDefault},
        {"no device listed",
         {},
         false,
         Devices{std::vector<std::string>{}},
         RenderPath::EngineDefault},
        {"a device without extensions", {}, false, Devices{{""}}, RenderPath::EngineDefault},
        {"the user asks for software on a GPU", "software", false, Devices{{MESA_GPU}},
         RenderPath::Software},
        {"the user's word, any case and spacing", " Software\n", false, std::nullopt,
         RenderPath::Software},
        {"the user asks for hardware without a GPU", "hardware", false, Devices{{MESA_SOFTWARE}},
         RenderPath::EngineDefault},
        {"an unknown word lets the application decide", "auto", false, Devices{{MESA_SOFTWARE}},
         RenderPath::Software},
        {"WebKit's own variable set by the user",
         {},
         true,
         Devices{{MESA_SOFTWARE}},
         RenderPath::EngineDefault},
    };
    for (const auto& c : cases) {
        RenderFacts facts{c.user_choice, c.engine_variable_set, c.devices};
        EXPECT_EQ(choose_render_path(facts), c.expected) << c.name;
    }
}

TEST(RenderPath, ASoftwareDeviceIsKnownByAWholeToken) {
    EXPECT_TRUE(is_software_device("EGL_MESA_device_software"));
    EXPECT_TRUE(is_software_device(MESA_SOFTWARE));
    EXPECT_FALSE(is_software_device(MESA_GPU));
    EXPECT_FALSE(is_software_device("EGL_MESA_device_software_not"));
    EXPECT_FALSE(is_software_device("XEGL_MESA_device_software"));
    EXPECT_FALSE(is_software_device(""));
}

}  // namespace
}  // namespace tavo::test
