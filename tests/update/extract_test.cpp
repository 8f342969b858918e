/*
 * Tests extract_package on archives built by the test fixture. A packed application folder must
 * come back identical, relative symlinks included. Archives that escape the output folder, link
 * outside it, hold devices or have anything but one top-level folder must be refused with a
 * matching description, and nothing may be written beside the output folder. Links that stay
 * inside are kept, and damaged, truncated or missing archives fail.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "update/extract.h"
#include "update_fixture.h"

namespace tavo {
namespace {

namespace fs = std::filesystem;
using test::Entry;
using Type = test::Entry::Type;

TEST(ExtractPackage, ExtractsTheSingleTopLevelFolder) {
    test::ScratchDir dir;
    test::make_appdir(dir / "app", "v2");
    fs::create_directories(dir / "app" / "lib" / "links");
    // A relative symlink two levels up that still stays inside the folder; it must survive
    // extraction unchanged.
    fs::create_symlink("../../bin/tavo-lorvak", dir / "app" / "lib" / "links" / "exe");
    test::pack_appdir(dir / "app", dir / "package.tar.gz");
    fs::create_directory(dir / "out");

    auto appdir = extract_package(dir / "package.tar.gz", dir / "out");
    ASSERT_TRUE(appdir.ok()) << appdir.error();
    EXPECT_EQ(appdir->filename(), "tavo-lorvak");
    // Compared three ways: by tree listing, by running the extracted app, and by reading the link
    // target back.
    EXPECT_EQ(test::list_tree(*appdir), test::list_tree(dir / "app"));
    EXPECT_EQ(test::run_app(*appdir), "v2");
    EXPECT_EQ(fs::read_symlink(*appdir / "lib" / "links" / "exe"), "../../bin/tavo-lorvak");
}

TEST(ExtractPackage, RefusesUnsafeOrMisshapenArchivesWithoutWritingOutside) {
    struct Case {
        const char* name;
        std::vector<Entry> entries;
        const char* expected;  // part of the description
    };
    const Entry top{Type::Directory, "app/", ""};
    // The chained cases resolve through earlier entries. app/q = x/up/.. reaches the extraction
    // folder because x/up is already "..". A hard link to app/a/b/s copies a link whose target
    // ../x, read from app/, points outside the folder. The fifo is expected under the device
    // message.
    const Case cases[] = {
        {"absolute path", {top, {Type::File, "/tmp/tavo-escape", "x"}}, "absolute path"},
        {"dot-dot", {top, {Type::File, "app/../escape", "x"}}, "absolute path or \"..\""},
        {"leading dot-dot", {{Type::File, "../escape", "x"}}, "absolute path or \"..\""},
        {"absolute symlink", {top, {Type::Symlink, "app/link", "/etc"}}, "symbolic link"},
        {"escaping symlink", {top, {Type::Symlink, "app/link", "../.."}}, "symbolic link"},
        {"symlink to the extraction folder",
         {top, {Type::Symlink, "app/link", ".."}},
         "symbolic link"},
        {"symlink through a symlink",
         {top,
          {Type::Directory, "app/x/", ""},
          {Type::Symlink, "app/x/up", ".."},
          {Type::Symlink, "app/q", "x/up/.."}},
         "symbolic link"},
        {"hard link to a relative symlink elsewhere",
         {top,
          {Type::Directory, "app/a/b/", ""},
          {Type::Symlink, "app/a/b/s", "../x"},
          {Type::Hardlink, "app/t", "app/a/b/s"}},
         "symbolic link"},
        {"hard link outside", {top, {Type::Hardlink, "app/passwd", "/etc/passwd"}}, "hard link"},
        {"hard link up", {top, {Type::Hardlink, "app/x", "app/../../outside"}}, "hard link"},
        {"hard link to another top-level entry",
         {top, {Type::Hardlink, "app/x", "other/file"}},
         "hard link"},
        {"device", {top, {Type::CharDevice, "app/null", ""}}, "device"},
        {"fifo", {top, {Type::Fifo, "app/pipe", ""}}, "device"},
        {"two top-level folders", {top, {Type::Directory, "other/", ""}}, "one top-level"},
        {"top-level file", {{Type::File, "app", "x"}}, "one top-level"},
        {"file beside the folder", {top, {Type::File, "README", "x"}}, "one top-level"},
        {"empty archive", {}, "no application folder"},
    };
    for (const auto& c : cases) {
        test::ScratchDir dir;
        fs::create_directory(dir / "out");
        test::write_archive(dir / "bad.tar.gz", c.entries);
        // Listing the whole scratch folder before and after, with entries under out/ dropped,
        // shows any write that got out of the output folder.
        auto before = test::list_tree(dir.path());
        auto result = extract_package(dir / "bad.tar.gz", dir / "out");
        ASSERT_FALSE(result.ok()) << c.name;
        EXPECT_NE(result.error().find(c.expected), std::string::npos)
            << c.name << ": " << result.error();
        // Nothing appeared beside the extraction folder.
        auto after = test::list_tree(dir.path());
        std::erase_if(after, [](const std::string& p) { return p.rfind("out/", 0) == 0; });
        EXPECT_EQ(after, before) << c.name;
        // The absolute-path case names this fixed path, so it is checked outside the scratch
        // folder as well.
        EXPECT_FALSE(fs::exists("/tmp/tavo-escape")) << c.name;
    }
}

TEST(ExtractPackage, AcceptsLinksThatStayInside) {
    test::ScratchDir dir;
    fs::create_directory(dir / "out");
    // Entries start with ./ and every link resolves inside: self to app itself, again to app/bin
    // through ./x/.., and copy to the executable.
    test::write_archive(dir / "ok.tar.gz",
                        {{Type::Directory, "./app/", ""},
                         {Type::Directory, "./app/bin/", ""},
                         {Type::File, "./app/bin/tavo-lorvak", "#!/bin/sh\n"},
                         {Type::Symlink, "./app/self", "."},
                         {Type::Symlink, "./app/bin/again", "../bin/./x/.."},
                         {Type::Hardlink, "./app/copy", "./app/bin/tavo-lorvak"}});
    auto appdir = extract_package(dir / "ok.tar.gz", dir / "out");
    ASSERT_TRUE(appdir.ok()) << appdir.error();
    struct stat a {
    }, b{};
    ASSERT_EQ(::stat((*appdir / "copy").c_str(), &a), 0);
    ASSERT_EQ(::stat((*appdir / "bin" / "tavo-lorvak").c_str(), &b), 0);
    // Same inode: the hard link was made as a link, not as a copy of the file.
    EXPECT_EQ(a.st_ino, b.st_ino);
}

TEST(ExtractPackage, ReportsDamagedArchives) {
    test::ScratchDir dir;
    fs::create_directory(dir / "out");
    test::write_file(dir / "junk.tar.gz", "this is not an archive");
    EXPECT_FALSE(extract_package(dir / "junk.tar.gz", dir / "out").ok());
    test::make_appdir(dir / "app", "v2", 20);
    test::pack_appdir(dir / "app", dir / "good.tar.gz");
    std::string bytes = test::read_file(dir / "good.tar.gz");
    // The first half of a valid archive must fail rather than be extracted in part.
    test::write_file(dir / "cut.tar.gz", bytes.substr(0, bytes.size() / 2));
    EXPECT_FALSE(extract_package(dir / "cut.tar.gz", dir / "out").ok());
    // A missing archive gives an error result.
    EXPECT_FALSE(extract_package(dir / "missing.tar.gz", dir / "out").ok());
}

}  // namespace
}  // namespace tavo
