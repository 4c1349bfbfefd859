// The shell's pure parts: download names, the plug-in installer over real folders, the pairing
// window's view model and the occluded-output pump's timing on a fake clock.
#include <gtest/gtest.h>

#include <deque>
#include <fstream>

#include "app/shell/DownloadNames.hpp"
#include "app/shell/OccludedOutputPump.hpp"
#include "app/shell/PluginInstaller.hpp"
#include "app/shell/RemoteViewModel.hpp"
#include "support/Files.hpp"

using namespace tazu;
namespace fs = std::filesystem;

// A suggested name keeps only what follows its last slash, then loses its leading dots and its
// control characters. When nothing is left, as for "a/b/" or "..", the fixed name "download"
// stands in, so the result is never empty and never names a parent folder.
TEST(DownloadNames, SuggestedNamesAreReducedToASafeBaseName)
{
    // The explicit length 3 keeps the NUL inside the string. Built from the bare literal, the
    // string would end after "a" and the case would test nothing.
    const std::pair<std::string, std::string> cases[] = {
        {"clip.mp4", "clip.mp4"},
        {"../../etc/passwd", "passwd"},
        {"a/b/", "download"},
        {"..", "download"},
        {".", "download"},
        {"", "download"},
        {".hidden", "hidden"},
        {"...x", "x"},
        {std::string("a\0b", 3), "ab"},
        {"line\nbreak.txt", "linebreak.txt"},
    };
    for (const auto& [suggested, expected] : cases) {
        EXPECT_EQ(DownloadNames::safeBaseName(suggested), expected) << suggested;
    }
}

// The name as given is tried first and numbering starts at 2. The number goes before the last dot
// only, so "a.tar.gz" turns into "a.tar-2.gz" and the final extension still tells the file type.
TEST(DownloadNames, AutosaveTakesTheFirstFreeNumberedName)
{
    // The taken list plays the folder: a candidate counts as existing when it is in the list, so
    // no real files are needed.
    struct Case {
        std::string name;
        std::vector<std::string> taken;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"clip.mp4", {}, "clip.mp4"},
        {"clip.mp4", {"clip.mp4"}, "clip-2.mp4"},
        {"clip.mp4", {"clip.mp4", "clip-2.mp4"}, "clip-3.mp4"},
        {"notes", {"notes"}, "notes-2."},
        {"a.tar.gz", {"a.tar.gz"}, "a.tar-2.gz"},
    };
    for (const auto& c : cases) {
        auto exists = [&](const std::string& candidate) {
            return std::find(c.taken.begin(), c.taken.end(), candidate) != c.taken.end();
        };
        EXPECT_EQ(DownloadNames::firstFree(c.name, exists), c.expected) << c.name;
    }
    // With every candidate taken the search has to give up and return nullopt. An unbounded count
    // would hang here.
    EXPECT_EQ(DownloadNames::firstFree("x", [](const std::string&) { return true; }), std::nullopt);
}

namespace {

// A plug-in folder with a bundle, an install root, and a trash that moves into a folder of ours.
struct InstallFixture {
    // Members are initialised in the order they are declared, so root has to come before the paths
    // built from it.
    fs::path root = test::freshFolder("plugin-install");
    fs::path plugins = root / "bundle" / "Library" / "ZOZEVada";
    // Only the path is set here and the folder is not created. The missing-bundle case relies on
    // that when it checks that the install root still does not exist.
    fs::path installRoot = root / "home" / ".vst3";
    fs::path trashDir = root / "trash";
    std::vector<fs::path> trashed;

    // This is a separate step, so that a test can leave it out and get an application without a
    // plug-in bundle.
    void makeBundle()
    {
        fs::create_directories(plugins / PluginInstaller::bundleName / "Contents" / "x86_64-linux");
        // The temporary stream closes at the end of the statement, so the text is on disk before
        // the installer copies it. The word "new" tells this copy from an older one.
        std::ofstream(plugins / PluginInstaller::bundleName / "Contents" / "x86_64-linux" / "TAZU Link.so") << "new";
    }

    // The returned function holds a pointer to the fixture, so the fixture must outlive the
    // install call. With works set to false it moves nothing and reports its refusal through the
    // error text.
    PluginInstaller::Trash trash(bool works = true)
    {
        return [this, works](const fs::path& path, std::string* error) {
            if (!works) {
                *error = "trash refused";
                return false;
            }
            // A rename needs its target's parent folder to exist. The folder is made here, so it
            // appears only once something has really been trashed.
            fs::create_directories(trashDir);
            // The whole bundle folder moves in one rename, which works because both places lie
            // under the same root.
            fs::rename(path, trashDir / path.filename());
            trashed.push_back(path);
            return true;
        };
    }
};

} // namespace

// Each block has its own fixture and covers one outcome: a fresh install, an old copy replaced, a
// refused trash and a bundle that is not there.
TEST(PluginInstaller, FreshInstallOverAnOldCopyAndAMissingBundle)
{
    const auto so = fs::path("Contents") / "x86_64-linux" / "TAZU Link.so";
    {
        InstallFixture f;
        f.makeBundle();
        auto result = PluginInstaller::install(f.installRoot, f.plugins, f.trash());
        auto destination = (f.installRoot / PluginInstaller::bundleName).string();
        EXPECT_EQ(result.installed, std::vector<std::string>{destination});
        // With no earlier copy in place, nothing is reported as trashed and the alert has no line
        // about the Trash.
        EXPECT_TRUE(result.trashed.empty());
        EXPECT_TRUE(result.errors.empty());
        EXPECT_EQ(test::readFile(f.installRoot / PluginInstaller::bundleName / so), "new");
        EXPECT_EQ(PluginInstaller::alertTitle(result), "TAZU Link installed");
        // The escapes are the UTF-8 bytes of a bullet and of right arrows. Each installed path
        // gets a bulleted line, and the rescan advice follows.
        EXPECT_EQ(PluginInstaller::alertText(result),
                  "\xE2\x80\xA2 " + destination +
                      "\nRescan plug-ins in your DAW (Ableton Live: Settings \xE2\x86\x92 Plug-Ins \xE2\x86\x92 "
                      "Rescan). See docs/DAW_LINK.md.");
        // Paths are quoted inside brackets, and an empty list is still written as [], so the log
        // line keeps one shape for every outcome.
        EXPECT_EQ(PluginInstaller::logLine(f.installRoot, result), "plugin install root=" + f.installRoot.string() +
                                                                       " installed=[\"" + destination +
                                                                       "\"] trashed=[] errors=[]");
    }
    {
        InstallFixture f;
        f.makeBundle();
        fs::create_directories(f.installRoot / PluginInstaller::bundleName / "Contents");
        // This file has no counterpart in the new bundle. Copying over the old folder would leave
        // it behind, so its absence afterwards proves that the folder was replaced, not merged.
        std::ofstream(f.installRoot / PluginInstaller::bundleName / "Contents" / "old-only") << "old";
        auto result = PluginInstaller::install(f.installRoot, f.plugins, f.trash());
        EXPECT_EQ(result.trashed.size(), 1u);
        EXPECT_EQ(result.installed.size(), 1u);
        EXPECT_FALSE(fs::exists(f.installRoot / PluginInstaller::bundleName / "Contents" / "old-only"));
        // The old copy must turn up whole in the trash folder, not be deleted.
        EXPECT_TRUE(fs::exists(f.trashDir / PluginInstaller::bundleName / "Contents" / "old-only"));
        EXPECT_NE(PluginInstaller::alertText(result).find("\nPrevious copies were moved to the Trash.\n"),
                  std::string::npos);
    }
    {
        InstallFixture f;
        f.makeBundle();
        // Even an empty folder under the bundle's name counts as a previous copy and has to be
        // trashed before the new one goes in.
        fs::create_directories(f.installRoot / PluginInstaller::bundleName);
        auto result = PluginInstaller::install(f.installRoot, f.plugins, f.trash(false));
        EXPECT_TRUE(result.installed.empty()); // a failed trash means no copy
        // The error joins the bundle's name and the text that the trash function supplied.
        EXPECT_EQ(result.errors, std::vector<std::string>{"TAZU Link.vst3: trash refused"});
    }
    {
        InstallFixture f;
        auto result = PluginInstaller::install(f.installRoot, f.plugins, f.trash());
        EXPECT_EQ(result.errors, std::vector<std::string>{"missing in app bundle: TAZU Link.vst3"});
        EXPECT_EQ(PluginInstaller::alertTitle(result), "TAZU Link: some files were not installed");
        EXPECT_NE(PluginInstaller::alertText(result).find("\xE2\x9A\xA0\xEF\xB8\x8E missing in app bundle"),
                  std::string::npos);
        // The source is checked before anything is created, so a failed install leaves no empty
        // plug-in folder in the home directory.
        EXPECT_FALSE(fs::exists(f.installRoot));
    }
}

TEST(RemoteViewModel, TextsFollowTheStatus)
{
    ServiceStatus status;
    status.lanIP = "192.168.1.20";
    status.remoteURL = "http://192.168.1.20:5300/remote.html?token=t";
    status.interfaceName = "eth0";
    status.pairingElapsedSeconds = 0;
    status.displays = 1;
    status.crowd = 3;
    status.exportDir = "~/Videos/TAZU";

    auto waiting = RemoteViewModel::make(status, true);
    // The badge prefers the network label and falls back to the address, as it does here.
    EXPECT_EQ(waiting.badgeTitle, "192.168.1.20"); // no network label: the address
    EXPECT_EQ(waiting.badgeSymbol, "wifi");
    EXPECT_EQ(waiting.pairingLine, "Waiting for phone (0s)");
    EXPECT_FALSE(waiting.connected);
    EXPECT_TRUE(waiting.showReset);
    EXPECT_EQ(waiting.networkNote,
              "Network shown by interface (eth0) and IP \xE2\x80\x94 Location permission is not required.");
    // Rows are checked by position, so inserting or reordering rows in the view model breaks these
    // lines.
    EXPECT_EQ(waiting.rows.front(), (std::pair<std::string, std::string>{"Network", "192.168.1.20"}));
    // The remote count was never set, so the 0 comes from the default of the status.
    EXPECT_EQ(waiting.rows[5].second, "1 display(s), 0 remote(s), 3 crowd");
    EXPECT_EQ(waiting.rows[6], (std::pair<std::string, std::string>{"Exports", "~/Videos/TAZU"}));

    status.networkLabel = "Studio Wi-Fi";
    status.ssid = "Studio";
    status.isHotspot = true;
    status.remotes = 2;
    status.showHotspotGuide = false;
    auto connected = RemoteViewModel::make(status, false);
    EXPECT_EQ(connected.badgeTitle, "Studio Wi-Fi");
    EXPECT_EQ(connected.badgeSymbol, "personalhotspot");
    EXPECT_EQ(connected.pairingLine, "2 remote connected");
    EXPECT_TRUE(connected.connected);
    EXPECT_FALSE(connected.showReset);
    EXPECT_EQ(connected.networkNote, "Same Wi-Fi or iPhone Personal Hotspot required.");

    // With neither an SSID nor an interface name there is nothing to show in the note, so the
    // general wording returns.
    status.ssid.reset();
    status.interfaceName.clear();
    EXPECT_EQ(RemoteViewModel::make(status, false).networkNote, "Same Wi-Fi or iPhone Personal Hotspot required.");
}

// The first publish counts as a change, and a repeat with equal values returns false and calls
// nobody. Registering does not call the observer either: two successful publishes make exactly two
// calls.
TEST(ServiceStatus, PublishTellsObserversOnlyOfChanges)
{
    ServiceStatus status;
    int heard = 0;
    status.observe([&](const ServiceStatus&) { ++heard; });
    EXPECT_TRUE(status.publish());
    EXPECT_FALSE(status.publish());
    status.remotes = 1;
    EXPECT_TRUE(status.publish());
    EXPECT_EQ(heard, 2);
}

namespace {

// The pump on a fake main queue: steps run when the test lets them.
struct PumpFixture {
    // No time passes in these tests. The delay is stored beside the work, so a test can check what
    // was asked for and then run the step at once.
    std::deque<std::pair<std::chrono::milliseconds, std::function<void()>>> queue;
    bool visible = false;
    int pumps = 0;
    std::function<void()> pending; // a pump script that has not completed
    std::shared_ptr<OccludedOutputPump> pump;

    // The hooks capture this, so the fixture must stay where it is. The pump is declared last and
    // is therefore released before the members that its hooks use.
    PumpFixture()
    {
        OccludedOutputPump::Hooks hooks;
        hooks.engineVisible = [this] { return visible; };
        hooks.pump = [this](std::function<void()> done) {
            ++pumps;
            // Completion is kept, not called, which leaves the script in flight until the test
            // calls pending().
            pending = std::move(done);
        };
        hooks.after = [this](std::chrono::milliseconds delay, std::function<void()> work) {
            queue.emplace_back(delay, std::move(work));
        };
        pump = std::make_shared<OccludedOutputPump>(std::move(hooks));
    }

    // Runs the next scheduled step; its delay.
    std::optional<std::chrono::milliseconds> runNext()
    {
        // An empty queue gives nullopt, which cannot be mistaken for a step with zero delay.
        if (queue.empty()) {
            return std::nullopt;
        }
        auto [delay, work] = std::move(queue.front());
        // The entry leaves the queue before its work runs, because the work may schedule the next
        // step. Afterwards the queue holds only what is still to come.
        queue.pop_front();
        work();
        return delay;
    }
};

} // namespace

TEST(OccludedOutputPump, PumpsOnlyWhileActiveAndHiddenWithOneScriptInFlight)
{
    PumpFixture f;
    f.visible = true;
    f.pump->sync(true);
    EXPECT_EQ(f.runNext(), std::chrono::milliseconds(16));
    EXPECT_EQ(f.pumps, 0); // visible: no script

    // The loop kept going while the engine was visible, so hiding it needs no new sync call: the
    // next step finds it hidden and pumps.
    f.visible = false;
    EXPECT_EQ(f.runNext(), std::chrono::milliseconds(16));
    EXPECT_EQ(f.pumps, 1);
    EXPECT_TRUE(f.pump->isInFlight());
    EXPECT_TRUE(f.queue.empty()); // the next step waits for the script
    f.pending();
    ASSERT_EQ(f.queue.size(), 1u);
    // The delay depends on how long the script took, so only the range of nextDelay is checked: 17
    // for no time at all, 1 at the least.
    EXPECT_LE(f.queue.front().first.count(), 17);
    EXPECT_GE(f.queue.front().first.count(), 1);

    f.pump->sync(true); // already running: no second loop
    EXPECT_EQ(f.queue.size(), 1u);
    // Once stopped, a step that was already scheduled may neither pump nor schedule another, so
    // the count stays at 1 and the queue runs dry.
    f.pump->sync(false);
    f.runNext();
    EXPECT_TRUE(f.queue.empty());
    EXPECT_EQ(f.pumps, 1);
    EXPECT_FALSE(f.pump->isActive());
}

// The delay is 16.5 minus the script's milliseconds, rounded with halves going up, and at least 1.
// So 0.0 gives 16.5 and then 17, 0.4 gives 16.1 and then 16, and 40.0 would be negative and
// becomes 1.
TEST(OccludedOutputPump, NextDelayIsSixteenAndAHalfLessTheScriptTime)
{
    const std::pair<double, int> cases[] = {{0.0, 17}, {0.4, 16}, {0.5, 16}, {1.5, 15}, {15.5, 1}, {40.0, 1}};
    for (const auto& [elapsed, delay] : cases) {
        EXPECT_EQ(OccludedOutputPump::nextDelay(elapsed), delay) << elapsed;
    }
}
