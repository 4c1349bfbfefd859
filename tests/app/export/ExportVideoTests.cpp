/*
 * Posts raw pictures to a running engine server as a browser page would, then inspects the
 * resulting MP4 files with FFmpeg, ffprobe and plain file reads. A job runs from vstart through
 * one vframe per picture to vend or vcancel, and vmux then joins a finished video with a sound
 * stored through astore. The helpers build the pictures, tones and requests, while the export
 * folder, the work folder and the Trash under the test's own base folder hold what the tests
 * compare. The data folder variable belongs to the whole process, which makes the order of the
 * tests matter.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "app/http/EngineServerFixture.hpp"
#include "support/FFprobe.hpp"
#include "support/SmallDisk.hpp"

namespace tazu::test {
namespace {

// The export page's requests over loopback HTTP to a real engine server.
class ExportVideoTest : public EngineServerFixture {
protected:
    // The variable is set after the fixture has prepared its part and before the server starts, so
    // no request can reach the Trash while the user's real data folder is still in force.
    void SetUp() override
    {
        EngineServerFixture::SetUp();
        ::setenv("XDG_DATA_HOME", (base / "data").c_str(), 1);
        start();
    }

    RawReply send(const std::string& target, const std::string& body = {})
    {
        // A failed exchange is recorded here without stopping the test, and the caller gets a
        // default reply. That lets call sites read the status or body directly, and their own
        // comparison then fails as well.
        auto reply = exchange(post(target, body));
        EXPECT_TRUE(reply) << target;
        return reply.value_or(RawReply{});
    }

    // A body that does not parse becomes a default Json, so the caller's check on a field fails
    // instead of an empty result being dereferenced.
    static Json json(const RawReply& reply) { return JSON::parse(reply.body).value_or(Json()); }

    fs::path exports() const { return config.exportDir; }

    // The names in the export folder, sorted.
    std::vector<std::string> exported() const
    {
        std::vector<std::string> names;
        // The iterator also lists names that begin with a dot, so a part file still being written
        // counts here. The cancel tests rely on that. Its order is unspecified, hence the sort.
        for (const auto& entry : fs::directory_iterator(exports())) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    // A frame of pixels that do not compress.
    static std::string noiseFrame(int w, int h, std::uint32_t seed)
    {
        // Four bytes per pixel. The cast comes first so that the whole product is computed in
        // size_t and not in int.
        std::string body(static_cast<std::size_t>(w) * h * 4, '\0');
        for (auto& byte : body) {
            // Unsigned arithmetic wraps modulo 2^32, which keeps the sequence well defined and
            // repeatable. The top byte is used because the low bits of such a generator repeat
            // after short periods. Seed 1 becomes 1015568748, whose top byte is 60.
            seed = seed * 1664525u + 1013904223u;
            byte = static_cast<char>(seed >> 24);
        }
        return body;
    }

    // A picture in three bands, top to bottom red, green, blue, posted bottom row first.
    static std::string bandedFrame(int w, int h)
    {
        std::string body;
        for (int row = h - 1; row >= 0; --row) {
            // Integer division cuts the height into thirds: with h = 48, rows 0 to 15 give 0, rows
            // 16 to 31 give 1 and rows 32 to 47 give 2. The loop counts down, so blue rows are the
            // first bytes sent.
            const int band = row * 3 / h;
            for (int x = 0; x < w; ++x) {
                body += {static_cast<char>(band == 0 ? 255 : 0), static_cast<char>(band == 1 ? 255 : 0),
                         static_cast<char>(band == 2 ? 255 : 0), static_cast<char>(255)};
            }
        }
        return body;
    }

    // Writes a silent MP4 of `frames` banded frames through the service.
    void makeVideo(const std::string& name, int frames)
    {
        // A failing ASSERT in this helper returns from the helper only, so the calling test
        // carries on and fails at its own checks. The name is given without an extension, which
        // the service adds.
        ASSERT_EQ(send("/api/vstart?w=64&h=48&fps=30&name=" + name).body, "ok");
        const auto frame = bandedFrame(64, 48);
        for (int i = 0; i < frames; ++i) {
            ASSERT_EQ(send("/api/vframe", frame).body, "ok");
        }
        ASSERT_EQ(json(send("/api/vend"))["code"], 0);
    }

    fs::path makeTone(double seconds)
    {
        // Each call overwrites the same tone.wav, so its bytes must be read before another tone is
        // made. The quotes around the path protect it from the shell.
        auto file = base / "tone.wav";
        std::string command =
            "ffmpeg -v error -y -f lavfi -i sine=frequency=440:sample_rate=44100:duration=" + std::to_string(seconds) +
            " -ac 1 '" + file.string() + "'";
        EXPECT_EQ(std::system(command.c_str()), 0);
        return file;
    }
};

TEST_F(ExportVideoTest, FramesBecomeAnH264FileInFrameTime)
{
    // A frame sent before any start is refused and does not open a job by itself.
    EXPECT_EQ(send("/api/vframe", "x").status, 400);
    EXPECT_EQ(send("/api/vframe", "x").body, "no job");

    ASSERT_EQ(send("/api/vstart?w=63&h=48&fps=30&name=show.mp4").body, "ok");
    // 63 is raised to 64: frames must be 64 × 48 × 4 bytes.
    auto frame = bandedFrame(64, 48);
    // One byte short: 64 × 48 × 4 = 12288, less one is 12287. The refusal leaves the job open and
    // uses up no frame number, as the twenty good frames below make a file of exactly twenty.
    auto shortReply = send("/api/vframe", frame.substr(1));
    EXPECT_EQ(shortReply.status, 400);
    EXPECT_EQ(shortReply.body, "frame 0: 12287 bytes, expected 12288");
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(send("/api/vframe", frame).body, "ok") << i;
    }
    auto end = json(send("/api/vend"));
    // The extension is appended even when the requested name already ends in it.
    const auto file = exports() / "show.mp4.mp4";
    EXPECT_EQ(end["file"], file.string());
    EXPECT_EQ(end["code"], 0) << end.dump();
    EXPECT_EQ(end["err"], "");
    EXPECT_EQ(end["size"], fs::file_size(file));
    EXPECT_TRUE(end.contains("dir"));
    // The first end closed the job, so a second one gets the same kind of reply with code 1,
    // without the "dir" field.
    EXPECT_EQ(json(send("/api/vend")), (Json{{"file", ""}, {"size", 0}, {"code", 1}, {"err", "no job"}}));

    auto probed = probe(file);
    ASSERT_TRUE(probed);
    auto video = streamOf(*probed, "video");
    ASSERT_TRUE(video);
    EXPECT_EQ((*video)["codec_name"], "h264");
    EXPECT_EQ((*video)["profile"], "High");
    EXPECT_EQ((*video)["width"], 64);
    EXPECT_EQ((*video)["height"], 48);
    EXPECT_EQ((*video)["r_frame_rate"], "30/1");
    // ffprobe gives this count as text, and it comes from reading the stream through, not from a
    // number stored in the header.
    EXPECT_EQ((*video)["nb_read_frames"], "20");
    EXPECT_EQ((*video)["color_space"], "bt709");
    EXPECT_EQ((*video)["color_range"], "tv");
    EXPECT_FALSE(streamOf(*probed, "audio"));
    auto boxes = topLevelBoxes(file);
    ASSERT_GE(boxes.size(), 3u);
    EXPECT_EQ(boxes[1], "moov");                                 // the movie header ahead of the media data
    // With 20 frames the next key frame would be number 30, past the end, so two are expected.
    EXPECT_EQ(keyFrameIndexes(file), (std::vector<int>{0, 15})); // every round(30 / 2) frames

    // The first frame, decoded: red on top, blue at the bottom, so no flip or channel swap slipped in.
    auto rgb = runCapturing("ffmpeg -v error -i '" + file.string() + "' -frames:v 1 -f rawvideo -pix_fmt rgb24 -");
    // This must stop the test on a mismatch, because the pixel lookup below indexes the 9216 bytes
    // without a bounds check.
    ASSERT_EQ(rgb.size(), 64u * 48 * 3);
    auto pixel = [&](int x, int y) {
        // The bytes are read as unsigned, since a plain char could turn 255 into -1. Three bytes
        // per pixel, rows of 64.
        const auto* p = reinterpret_cast<const std::uint8_t*>(rgb.data()) + (y * 64 + x) * 3;
        return std::vector<int>{p[0], p[1], p[2]};
    };
    const std::vector<std::vector<int>> bands = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}};
    for (int band = 0; band < 3; ++band) {
        // Rows 8, 24 and 40 are the middles of the bands, away from the edges where the halved
        // colour resolution of yuv420p would mix neighbours. The tolerance of 24 allows for lossy
        // coding.
        auto seen = pixel(32, band * 16 + 8);
        for (int c = 0; c < 3; ++c) {
            EXPECT_NEAR(seen[c], bands[band][c], 24) << "band " << band << " channel " << c;
        }
    }
    // Still the last line of the log although a second end was refused after it, so that refusal
    // must not write one of its own.
    EXPECT_TRUE(logLines().back().starts_with("video " + file.string() + " frames=20 size="));
}

TEST_F(ExportVideoTest, CancelAndRestart)
{
    // Cancelling with nothing running counts as success; only hadJob tells the two cases apart.
    auto cancelled = json(send("/api/vcancel"));
    EXPECT_EQ(cancelled, (Json{{"ok", true}, {"cancelled", true}, {"hadJob", false}}));

    ASSERT_EQ(send("/api/vstart?w=64&h=48&name=a%20b").body, "ok");
    ASSERT_EQ(send("/api/vframe", bandedFrame(64, 48)).body, "ok");
    // Written under a hidden name until finished.
    ASSERT_EQ(exported().size(), 1u);
    EXPECT_TRUE(exported()[0].starts_with(".tazu-part-")) << exported()[0];
    EXPECT_EQ(json(send("/api/vcancel"))["hadJob"], true);
    EXPECT_TRUE(exported().empty());
    EXPECT_FALSE(fs::exists(base / "data/Trash/files/a_b.mp4")) << "the abandoned file is removed, not kept";
    EXPECT_EQ(json(send("/api/vcancel"))["hadJob"], false);

    // A second start cancels the first writer, whose file can never be finished.
    ASSERT_EQ(send("/api/vstart?w=64&h=48&name=first").body, "ok");
    // Neither a name nor a frame rate is given, so the defaults apply and the file comes out as
    // export.mp4.
    ASSERT_EQ(send("/api/vstart?w=64&h=48").body, "ok");
    ASSERT_EQ(send("/api/vframe", bandedFrame(64, 48)).body, "ok");
    // One file and not two: the part file of the replaced job is gone as soon as the second one is
    // under way.
    EXPECT_EQ(exported().size(), 1u);
    auto end = json(send("/api/vend"));
    EXPECT_EQ(end["file"], (exports() / "export.mp4").string());
    EXPECT_EQ(end["code"], 0);
    EXPECT_EQ(exported(), std::vector<std::string>{"export.mp4"});
}

TEST_F(ExportVideoTest, TheMuxInterleavesVideoAndAudioByTime)
{
    // 40 s of video made by FFmpeg itself, and 40 s of tone.
    const auto video = exports() / "long_video.mp4";
    // FFmpeg writes straight into the export folder, so no vstart job is involved. At 10 frames a
    // second this makes 400 video packets.
    ASSERT_EQ(std::system(("ffmpeg -v error -y -f lavfi -i testsrc=size=64x48:rate=10:duration=40 -c:v libx264 "
                           "-pix_fmt yuv420p '" +
                           video.string() + "'")
                              .c_str()),
              0);
    ASSERT_EQ(send("/api/astore?name=long.wav", readFile(makeTone(40.0))).status, 200);
    // Uses a client of its own so that the reply may take up to 120 seconds, as 40 seconds of
    // sound have to be encoded first.
    RawHTTPClient client(port);
    client.send(post("/api/vmux?video=long_video&audio=long.wav&out=long", ""));
    auto reply = JSON::parse(client.reply(false, 120s).value_or(RawReply{}).body).value_or(Json());
    ASSERT_EQ(reply["code"], 0) << reply.dump();

    // Packets in file order: neither track may run ahead of the other by more than a second.
    const auto listing = runCapturing("ffprobe -v error -show_entries packet=codec_type,dts_time,pos -of csv=p=0 '" +
                                      (exports() / "long.mp4").string() + "'");
    // Keyed by byte offset, so walking the map visits packets as they lie in the file, whatever
    // order ffprobe lists them in.
    std::map<std::int64_t, std::pair<std::string, double>> byPosition;
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string type, dts, pos;
        std::getline(fields, type, ',');
        std::getline(fields, dts, ',');
        std::getline(fields, pos, ',');
        // Packets without a time or position are skipped, because converting "N/A" to a number
        // would throw.
        if (!dts.empty() && dts != "N/A" && !pos.empty() && pos != "N/A") {
            byPosition[std::stoll(pos)] = {type, std::stod(dts)};
        }
    }
    // The video alone accounts for 400 packets, so more than that proves audio was listed too.
    ASSERT_GT(byPosition.size(), 400u) << listing.substr(0, 500);
    // -1 means not seen yet, so a late start counts as a lead too: one track at 0.0 while the
    // other is unseen gives 1.0, which the strict limit below refuses.
    std::map<std::string, double> reached = {{"video", -1}, {"audio", -1}};
    double worstLead = 0;
    for (const auto& [pos, packet] : byPosition) {
        reached[packet.first] = packet.second;
        worstLead = std::max(worstLead, std::abs(reached["video"] - reached["audio"]));
    }
    EXPECT_LT(worstLead, 1.0) << "one track runs ahead of the other in the file";
    // Both tracks must reach the end, otherwise a file cut short could pass the lead check.
    EXPECT_GT(reached["video"], 39.0);
    EXPECT_GT(reached["audio"], 39.0);
}

TEST_F(ExportVideoTest, MuxCopiesTheVideoAndEncodesTheAudio)
{
    makeVideo("show_video", 30);
    const auto tone = makeTone(2.0); // longer than the one-second video
    ASSERT_EQ(send("/api/astore?name=show_audio.wav", readFile(tone)).status, 200);
    // Hashes the compressed video packets without decoding them, so an equal hash later means the
    // mux did not re-encode. It is taken first because the mux moves this file away.
    const auto original =
        runCapturing("ffmpeg -v error -i '" + (exports() / "show_video.mp4").string() + "' -map 0:v -c copy -f md5 -");
    // Plants a file under the name the intermediate will take in the work folder, to see that it
    // is not simply overwritten.
    writeFile(config.workDir / "show_video.mp4", "an older intermediate");

    auto reply = json(send("/api/vmux?video=show_video&audio=show_audio.wav&out=show&ab=1000"));
    const auto file = exports() / "show.mp4";
    ASSERT_EQ(reply["code"], 0) << reply.dump();
    EXPECT_EQ(reply["file"], file.string());
    EXPECT_TRUE(reply.contains("dir"));
    auto probed = probe(file);
    ASSERT_TRUE(probed);
    EXPECT_EQ((*streamOf(*probed, "video"))["codec_name"], "h264");
    EXPECT_EQ((*streamOf(*probed, "video"))["nb_read_frames"], "30");
    auto audio = streamOf(*probed, "audio");
    ASSERT_TRUE(audio);
    expectWrittenAudio(*audio);
    // The sound keeps its full two seconds although the video lasts one: the mux does not trim to
    // the shorter track.
    EXPECT_NEAR(numberOf(*audio, "duration"), 2.0, 0.05);
    EXPECT_EQ(runCapturing("ffmpeg -v error -i '" + file.string() + "' -map 0:v -c copy -f md5 -"), original);

    // The intermediate moved into the work folder; the older one there went to the Trash.
    EXPECT_FALSE(fs::exists(exports() / "show_video.mp4"));
    EXPECT_EQ(runCapturing("ffmpeg -v error -i '" + (config.workDir / "show_video.mp4").string() +
                           "' -map 0:v -c copy -f md5 -"),
              original);
    EXPECT_EQ(readFile(base / "data/Trash/files/show_video.mp4"), "an older intermediate");
}

TEST_F(ExportVideoTest, MuxRefusals)
{
    makeVideo("clip", 2);
    // The reply names both full paths that were looked up: the video in the export folder with
    // .mp4 added, the audio in the work folder under its name as given.
    auto missing = send("/api/vmux?video=clip&audio=none.wav&out=x");
    EXPECT_EQ(missing.status, 400);
    EXPECT_EQ(json(missing), (Json{{"error", "missing"},
                                   {"video", (exports() / "clip.mp4").string()},
                                   {"audio", (config.workDir / "none.wav").string()}}));

    // This file exists, so it passes the missing check and fails later, as a job result with code
    // 1 instead of an "error" field.
    send("/api/astore?name=words.txt", "no sound here\n");
    EXPECT_EQ(json(send("/api/vmux?video=clip&audio=words.txt&out=x")),
              (Json{{"file", ""}, {"size", 0}, {"code", 1}, {"err", "no tracks"}}));

    // The output naming the video itself is refused and the source kept.
    send("/api/astore?name=tone.wav", readFile(makeTone(0.5)));
    const auto before = readFile(exports() / "clip.mp4");
    auto same = send("/api/vmux?video=clip&audio=tone.wav&out=clip");
    EXPECT_EQ(same.status, 400);
    EXPECT_EQ(json(same)["error"], "output names an input");
    EXPECT_EQ(readFile(exports() / "clip.mp4"), before);

    // A video without a ".._video" name stays where it is.
    auto kept = json(send("/api/vmux?video=clip&audio=tone.wav&out=final.mp4"));
    EXPECT_EQ(kept["file"], (exports() / "final.mp4.mp4").string());
    EXPECT_EQ(kept["code"], 0);
    EXPECT_TRUE(fs::exists(exports() / "clip.mp4"));
}

TEST_F(ExportVideoTest, AVideoThatFailsOrIsCancelledNeverTakesItsName)
{
    // A cancel while the Trash is out of reach: its folder cannot be made, its parent is a file. (GLib
    // keeps the first data folder it reads, so this test stays last in the file.)
    writeFile(base / "blocked", "not a folder");
    ::setenv("XDG_DATA_HOME", (base / "blocked/data").c_str(), 1);
    ASSERT_EQ(send("/api/vstart?w=64&h=48&fps=30&name=cancelled").body, "ok");
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(send("/api/vframe", bandedFrame(64, 48)).body, "ok");
    }
    EXPECT_EQ(json(send("/api/vcancel"))["hadJob"], true);
    // The part file must disappear even though it could not have been moved to the Trash.
    EXPECT_TRUE(exported().empty()) << exported().front();

    // A disk that fills up part way: the failure is told and nothing is left behind.
    SmallDisk disk(exports(), 256 * 1024);
    ASSERT_TRUE(disk.ready());
    ASSERT_EQ(send("/api/vstart?w=320&h=240&fps=30&name=full").body, "ok");
    std::string refused;
    for (int i = 0; i < 300 && refused.empty(); ++i) {
        // One raw frame is 307200 bytes, more than the whole 262144-byte disk. The seed changes
        // with each frame, so the encoder cannot save space by referring to an earlier picture.
        auto reply = send("/api/vframe", noiseFrame(320, 240, static_cast<std::uint32_t>(i) + 1));
        if (reply.body != "ok") {
            refused = reply.body;
        }
    }
    // The end is requested whether or not a frame was refused, since a write error may surface
    // only when the file is finished. The reply must then give code 1, size 0, a reason and the
    // name the file would have had.
    auto end = json(send("/api/vend"));
    EXPECT_EQ(end["code"], 1) << end.dump();
    EXPECT_EQ(end["size"], 0);
    EXPECT_EQ(end["file"], (exports() / "full.mp4").string());
    EXPECT_NE(end["err"], "");
    EXPECT_TRUE(exported().empty()) << exported().front();
}

} // namespace
} // namespace tazu::test
