#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "module/identity.h"
#include "update/extract.h"
#include "update/manifest.h"
#include "update/minisign.h"
#include "update/updater.h"
#include "update_fixture.h"

namespace tavo {
namespace {

namespace fs = std::filesystem;

// The release packager and the updater must agree on the archive layout, the
// signature and the manifest: what the one writes, the other installs.
TEST(ReleasePackager, WritesWhatTheUpdaterAccepts) {
    const char* source = std::getenv("TAVO_SOURCE_DIR");
    ASSERT_NE(source, nullptr);
    fs::path script = fs::path(source) / "tools" / "release" / "package-release.sh";
    for (bool legacy : {false, true}) {
        test::ScratchDir dir;
        test::MinisignKeys keys(dir / "keys");
        test::make_appdir(dir / "installed", "new");
        std::string command = test::quote(script) + " --appdir " + test::quote(dir / "installed") +
                              " --version 1.2.0 --secret-key " + test::quote(keys.secret_key()) +
                              " --base-url https://updates.example/lorvak/ --out " +
                              test::quote(dir / "out") + " --arch " + std::string(UPDATE_ARCH) +
                              " --notes 'Corrections \"urgentes\"'" + (legacy ? " --legacy" : "") +
                              " >/dev/null";
        ASSERT_EQ(test::run(command), 0);

        auto offer = read_manifest(test::read_file(dir / "out" / "latest.json"),
                                   this_client(*SemVer::parse("1.1.0")));
        ASSERT_TRUE(offer.ok()) << offer.error();
        ASSERT_TRUE(offer->has_value());
        const UpdateOffer& found = **offer;
        EXPECT_EQ(found.version.to_string(), "1.2.0");
        EXPECT_EQ(found.notes, "Corrections \"urgentes\"");
        ASSERT_TRUE(found.pub_date);
        EXPECT_TRUE(is_rfc3339_date_time(*found.pub_date));
        std::string name = "tavo-lorvak-1.2.0-linux-" + std::string(UPDATE_ARCH) + ".tar.gz";
        EXPECT_EQ(found.download_url, "https://updates.example/lorvak/" + name);

        auto key = decode_public_key(keys.public_key_base64());
        auto signature = decode_signature(found.signature);
        ASSERT_TRUE(key.ok() && signature.ok());
        EXPECT_EQ(signature->algorithm,
                  legacy ? SignatureAlgorithm::Ed25519 : SignatureAlgorithm::Ed25519Blake2b);
        EXPECT_TRUE(verify_file(dir / "out" / name, *signature, *key).ok());
        EXPECT_TRUE(check_signed_version(signature->trusted_comment, found.version).ok());

        fs::create_directory(dir / "extracted");
        auto appdir = extract_package(dir / "out" / name, dir / "extracted");
        ASSERT_TRUE(appdir.ok()) << appdir.error();
        EXPECT_EQ(test::list_tree(*appdir), test::list_tree(dir / "installed"));
        EXPECT_EQ(test::run_app(*appdir), "new");
    }
}

TEST(ReleasePackager, RefusesAFolderWithoutTheExecutableAndABadVersion) {
    const char* source = std::getenv("TAVO_SOURCE_DIR");
    ASSERT_NE(source, nullptr);
    fs::path script = fs::path(source) / "tools" / "release" / "package-release.sh";
    test::ScratchDir dir;
    test::MinisignKeys keys(dir / "keys");
    test::make_appdir(dir / "installed", "new");
    auto run = [&](const fs::path& appdir, const std::string& version) {
        return test::run(test::quote(script) + " --appdir " + test::quote(appdir) + " --version " +
                         version + " --secret-key " + test::quote(keys.secret_key()) +
                         " --base-url https://u.example/ --out " + test::quote(dir / "out") +
                         " >/dev/null 2>&1");
    };
    EXPECT_NE(run(dir / "installed", "1.2"), 0);
    fs::create_directories(dir / "empty");
    EXPECT_NE(run(dir / "empty", "1.2.0"), 0);
    EXPECT_FALSE(fs::exists(dir / "out" / "latest.json"));
}

}  // namespace
}  // namespace tavo
