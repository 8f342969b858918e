#include "shell/downloads.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fixture.h"
#include "shell/platform_window.h"

namespace tavo {
namespace {

namespace fs = std::filesystem;
using testing::ShellFixture;

std::string info(const std::string& name) {
    return page_alert_script(
        AlertKind::Info, "Téléchargement de « " + name + " » dans votre dossier Téléchargements…");
}
std::string success(const std::string& name) {
    return page_alert_script(AlertKind::Success,
                             "« " + name + " » est enregistré dans Téléchargements.");
}
std::string failure(const std::string& name) {
    return page_alert_script(AlertKind::Error, "Le téléchargement de « " + name + " » a échoué.");
}

void write_file(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << content;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(Downloads, NamesTheFileFromTheAddress) {
    struct Case {
        std::string url;
        std::string proposed;  // "@" stands for the temporary directory
        std::string expected;  // file name in Downloads, or "@…" for an absolute path
    };
    const Case cases[] = {
        {"https://tavo.example/exports/rapport%20final.pdf", "", "rapport%20final.pdf"},
        {"https://tavo.example/exports/", "", "telechargement-tavo"},
        {"https://tavo.example/", "", "telechargement-tavo"},
        {"https://tavo.example/exports/export?format=csv#x", "", "export"},
        {"https://tavo.example/v/sceau.%C3%A9t%C3%A9.zip", "", "sceau.%C3%A9t%C3%A9.zip"},
        {"blob:https://tavo.example/6f1c9a52-uuid", "", "telechargement-tavo"},
        {"data:text/csv,a%2Cb", "", "telechargement-tavo"},
        {"https://tavo.example/exports/rapport.pdf", "suggestion.pdf", "rapport.pdf"},
        {"https://tavo.example/exports/rapport.pdf", "@/ailleurs/choisi.pdf",
         "@/ailleurs/choisi.pdf"},
        {"not an address", "", "telechargement-tavo"},
        {"https://tavo.example/a/b.pdf", "@/ailleurs/", "@/ailleurs/b.pdf"},
        // Never a hidden file.
        {"https://tavo.example/exports/.bashrc", "", "bashrc"},
        {"https://tavo.example/exports/..profile", "", "profile"},
        {"https://tavo.example/exports/...", "", "telechargement-tavo"},
        {"https://tavo.example/exports/%2Ebashrc", "", "%2Ebashrc"},
        {"https://tavo.example/exports/rapport.v2.", "", "rapport.v2."},
    };
    for (const auto& c : cases) {
        ShellFixture f;
        const fs::path downloads = f.dir.path() / "Downloads";
        std::string proposed = c.proposed;
        if (proposed.starts_with('@')) {
            proposed = (f.dir.path() / proposed.substr(2)).string();
            fs::create_directories(fs::path(proposed).parent_path());
        }
        fs::path expected = c.expected.starts_with('@') ? f.dir.path() / c.expected.substr(2)
                                                        : downloads / c.expected;

        std::string destination = on_download_requested(f.ctx, "main", {c.url, proposed});
        EXPECT_EQ(destination, expected.string()) << c.url;
        // The name is held on disk until the download ends.
        EXPECT_TRUE(fs::exists(expected)) << c.url;
        std::string name = expected.filename().string();
        EXPECT_EQ(f.shell.scripts("main"), std::vector<std::string>{info(name)}) << c.url;

        on_download_finished(f.ctx, "main", {c.url, destination, true});
        EXPECT_EQ(f.shell.scripts("main"), (std::vector<std::string>{info(name), success(name)}))
            << c.url;
        EXPECT_TRUE(fs::exists(expected)) << c.url;
        EXPECT_TRUE(f.state.downloads.lock().value()->empty());
    }
}

TEST(Downloads, NeverReplacesAFileOrADownloadInProgress) {
    ShellFixture f;
    const fs::path downloads = f.dir.path() / "Downloads";
    write_file(downloads / "rapport.pdf", "ancien");
    write_file(downloads / "rapport (2).pdf", "ancien 2");
    write_file(downloads / "LISEZMOI", "texte");

    std::string first =
        on_download_requested(f.ctx, "main", {"https://tavo.example/a/rapport.pdf", ""});
    EXPECT_EQ(first, (downloads / "rapport (3).pdf").string());
    std::string plain =
        on_download_requested(f.ctx, "main", {"https://tavo.example/a/LISEZMOI", ""});
    EXPECT_EQ(plain, (downloads / "LISEZMOI (2)").string());

    // A download in progress holds its name even when its file is not on disk (yet).
    std::string held =
        on_download_requested(f.ctx, "main", {"https://tavo.example/b/export.csv", ""});
    EXPECT_EQ(held, (downloads / "export.csv").string());
    fs::remove(held);
    std::string next =
        on_download_requested(f.ctx, "main", {"https://tavo.example/c/export.csv", ""});
    EXPECT_EQ(next, (downloads / "export (2).csv").string());

    // A destination proposed by the shell is kept, but not over an existing file.
    fs::path chosen = f.dir.path() / "ailleurs" / "choisi.pdf";
    write_file(chosen, "ancien");
    std::string proposed =
        on_download_requested(f.ctx, "main", {"https://tavo.example/d/x.pdf", chosen.string()});
    EXPECT_EQ(proposed, (f.dir.path() / "ailleurs" / "choisi (2).pdf").string());

    EXPECT_EQ(read_file(downloads / "rapport.pdf"), "ancien");
    EXPECT_EQ(read_file(downloads / "rapport (2).pdf"), "ancien 2");
    EXPECT_EQ(read_file(chosen), "ancien");
    EXPECT_EQ(f.shell.scripts("main")[0], info("rapport (3).pdf"));
    EXPECT_EQ(f.shell.scripts("main")[1], info("LISEZMOI (2)"));
}

TEST(Downloads, SameAddressTwice) {
    ShellFixture f;
    const std::string url = "https://tavo.example/exports/fichier.pdf";
    std::string first = on_download_requested(f.ctx, "main", {url, ""});
    std::string second = on_download_requested(f.ctx, "popup-1", {url, ""});
    EXPECT_NE(first, second);
    EXPECT_EQ(fs::path(second).filename(), "fichier (2).pdf");

    // The table holds the later name; the first end takes it, the second finds nothing.
    on_download_finished(f.ctx, "main", {url, first, true});
    on_download_finished(f.ctx, "popup-1", {url, second, false});
    EXPECT_EQ(f.shell.scripts("main").back(), success("fichier (2).pdf"));
    EXPECT_EQ(f.shell.scripts("popup-1").back(), failure("le fichier"));
    // Each end released its own reservation: the failed one left nothing behind.
    EXPECT_TRUE(fs::exists(first));
    EXPECT_FALSE(fs::exists(second));
}

TEST(Downloads, AFailedDownloadLeavesNoFileBehind) {
    struct Case {
        const char* name;
        bool report_destination;
    };
    for (const Case& c : {Case{"with destination", true}, Case{"without destination", false}}) {
        ShellFixture f;
        const std::string url = "https://tavo.example/exports/gros.zip";
        std::string destination = on_download_requested(f.ctx, "main", {url, ""});
        write_file(destination, "début du fichier");
        on_download_finished(f.ctx, "main",
                             {url, c.report_destination ? destination : std::string(), false});
        EXPECT_FALSE(fs::exists(destination)) << c.name;
        EXPECT_EQ(f.shell.scripts("main").back(), failure("gros.zip")) << c.name;
        // The name is free again.
        EXPECT_EQ(on_download_requested(f.ctx, "main", {url, ""}), destination) << c.name;
    }
}

TEST(Downloads, OnlyTheFilesItReservedAreRemoved) {
    ShellFixture f;
    fs::path mine = f.dir.path() / "Downloads" / "personnel.txt";
    write_file(mine, "à garder");
    on_download_finished(f.ctx, "main",
                         {"https://tavo.example/personnel.txt", mine.string(), false});
    EXPECT_EQ(read_file(mine), "à garder");
    EXPECT_EQ(f.shell.scripts("main"), std::vector<std::string>{failure("le fichier")});
}

TEST(Downloads, SavedElsewhereDropsTheEmptyPlaceholder) {
    ShellFixture f;
    const std::string url = "https://tavo.example/exports/a.txt";
    std::string destination = on_download_requested(f.ctx, "main", {url, ""});
    fs::path elsewhere = f.dir.path() / "Downloads" / "a.final.txt";
    write_file(elsewhere, "contenu");
    on_download_finished(f.ctx, "main", {url, elsewhere.string(), true});
    EXPECT_FALSE(fs::exists(destination));
    EXPECT_TRUE(fs::exists(elsewhere));
}

TEST(Downloads, FolderFallbacks) {
    // A download folder that does not exist yet is created.
    {
        ShellFixture f;
        fs::path folder = f.dir.path() / "Nouveau" / "Téléchargements";
        f.shell.set_download_dir(folder);
        std::string destination =
            on_download_requested(f.ctx, "main", {"https://tavo.example/a/b.pdf", ""});
        EXPECT_EQ(destination, (folder / "b.pdf").string());
        EXPECT_TRUE(fs::exists(destination));
    }
    // Without a download folder, the temporary folder.
    {
        ShellFixture f;
        fs::path temp = f.dir.path() / "tmp";
        fs::create_directories(temp);
        const char* saved = ::getenv("TMPDIR");
        std::string saved_value = saved ? saved : "";
        ::setenv("TMPDIR", temp.c_str(), 1);
        f.shell.set_download_dir(std::nullopt);
        std::string destination =
            on_download_requested(f.ctx, "main", {"https://tavo.example/a/b.pdf", ""});
        if (saved)
            ::setenv("TMPDIR", saved_value.c_str(), 1);
        else
            ::unsetenv("TMPDIR");
        EXPECT_EQ(destination, (temp / "b.pdf").string());
    }
}

TEST(Downloads, HandlersOfThePlatformWindowReportInTheirWindow) {
    ShellFixture f;
    ASSERT_TRUE(open_platform_window(f.ctx, std::nullopt).ok());
    const std::string url = "https://tavo.example/lorvak/export/sceaux.csv";
    std::string destination = f.shell.simulate_download_requested("main", {url, ""});
    EXPECT_EQ(destination, (f.dir.path() / "Downloads" / "sceaux.csv").string());
    f.shell.simulate_download_finished("main", {url, destination, true});
    EXPECT_EQ(f.shell.scripts("main"),
              (std::vector<std::string>{info("sceaux.csv"), success("sceaux.csv")}));
}

TEST(Downloads, NamesWithQuotesReachThePageEscaped) {
    ShellFixture f;
    fs::path proposed = f.dir.path() / "rapport \"final\" \\ v2.csv";
    std::string destination =
        on_download_requested(f.ctx, "main", {"https://tavo.example/a/x.csv", proposed.string()});
    EXPECT_EQ(destination, proposed.string());
    const std::string expected =
        "window.TAVOAlerts&&typeof TAVOAlerts.info==='function'&&TAVOAlerts.info(\"Téléchargement "
        "de « rapport \\\"final\\\" \\\\ v2.csv » dans votre dossier Téléchargements…\");";
    EXPECT_EQ(f.shell.scripts("main"), std::vector<std::string>{expected});
}

TEST(Downloads, NumberingKeepsCompoundExtensionsTogether) {
    struct Case {
        const char* existing;
        const char* expected;
    };
    const Case cases[] = {
        {"archive.tar.gz", "archive (2).tar.gz"},
        {"archive.tar.xz", "archive (2).tar.xz"},
        {"archive.tar.bz2", "archive (2).tar.bz2"},
        {"archive.tar.zst", "archive (2).tar.zst"},
        {"ARCHIVE.TAR.GZ", "ARCHIVE (2).TAR.GZ"},
        {"sceaux.2024.tar.gz", "sceaux.2024 (2).tar.gz"},
        {"archive.tar", "archive (2).tar"},
        {"rapport.pdf.gz", "rapport.pdf (2).gz"},
        {"tar.gz", "tar (2).gz"},
    };
    for (const Case& c : cases) {
        ShellFixture f;
        write_file(f.dir.path() / "Downloads" / c.existing, "ancien");
        std::string destination = on_download_requested(
            f.ctx, "main", {std::string("https://tavo.example/a/") + c.existing, ""});
        EXPECT_EQ(destination, (f.dir.path() / "Downloads" / c.expected).string()) << c.existing;
    }
}

TEST(Downloads, OneFailureOneAlertWhenNoNameIsFree) {
    ShellFixture f;
    const fs::path downloads = f.dir.path() / "Downloads";
    write_file(downloads / "plein.txt", "");
    for (int n = 2; n <= 10000; ++n)
        std::ofstream(downloads / ("plein (" + std::to_string(n) + ").txt")).close();
    const std::string url = "https://tavo.example/a/plein.txt";
    EXPECT_EQ(on_download_requested(f.ctx, "main", {url, ""}), "");
    // The engine reports the refused download's end as a failure.
    on_download_finished(f.ctx, "main", {url, "", false});
    EXPECT_EQ(f.shell.scripts("main"), std::vector<std::string>{failure("plein.txt")});
    // The next failure of the same address is announced again.
    on_download_finished(f.ctx, "main", {url, "", false});
    EXPECT_EQ(f.shell.scripts("main"),
              (std::vector<std::string>{failure("plein.txt"), failure("le fichier")}));
}

TEST(Downloads, NeverIntoTheHomeFolderItself) {
    const fs::path home = "/home/camille";
    struct Case {
        fs::path folder;
        std::optional<fs::path> home;
        fs::path expected;
    };
    const Case cases[] = {
        {"/home/camille", home, "/home/camille/Downloads"},
        {"/home/camille/", home, "/home/camille/Downloads"},
        {"/home/camille/./", home, "/home/camille/Downloads"},
        {"/home/camille/Téléchargements", home, "/home/camille/Téléchargements"},
        {"/home/camille/Downloads", home, "/home/camille/Downloads"},
        {"/home", home, "/home"},
        {"/home/camille", std::nullopt, "/home/camille"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(usable_download_folder(c.folder, c.home), c.expected) << c.folder;
}

}  // namespace
}  // namespace tavo
