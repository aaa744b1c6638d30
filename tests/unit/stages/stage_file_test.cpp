// Stage files as they arrive from elsewhere: the checksum, the layout checks, protected
// maker files, stage names, the parameter text, and the catalogue over the "Path" directory.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "stages/files/StageInfoFile.h"
#include "support/FileBytes.h"
#include "stages/files/StageInfoKEL.h"
#include "support/WaitFor.h"

using namespace qx::stages;
namespace fs = std::filesystem;

namespace {

// Stores the checksum of everything before the trailer into the trailer.
void Reseal(std::vector<uint8_t>& image) {
    // The last two bytes are the trailer, so the checksum covers everything before them.
    const size_t n = image.size() - 2;
    const uint16_t crc = StageFileCRC(image.data(), n);
    // The checksum is stored low byte first: 0x259E becomes byte 0x9E and then 0x25.
    image[n] = static_cast<uint8_t>(crc & 0xFF);
    image[n + 1] = static_cast<uint8_t>(crc >> 8);
}

// Each test gets its own temporary stage directory, which QX_KEL_PATH names to the catalogue.
class StageFiles : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qx_stagefiles_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        setenv("QX_KEL_PATH", dir.c_str(), 1);
    }
    void TearDown() override {
        unsetenv("QX_KEL_PATH");
        // Owner permissions are restored first so that remove_all can enter and delete everything.
        fs::permissions(dir, fs::perms::owner_all);
        fs::remove_all(dir);
    }
    // A version 2.00 file (or version 1 with V1 = true) holding the named stages, each with
    // the given parameter text, written through the class itself.
    fs::path MakeFile(const std::string& name, const std::vector<std::string>& stages, bool v1 = false,
                      const std::string& params = "0x1 150\n0x2 30") {
        const fs::path p = dir / name;
        // 100 selects the version 1 format and 200 selects version 2.00.
        auto file = MakeStageFileReader(v1 ? 100 : 200);
        // The second argument forces creation of the file; the forced-creation case further down
        // uses the same flag.
        EXPECT_TRUE(file->OpenStageParameterFile(p.string(), false, true, false, true)) << file->PeekLastError();
        for (const std::string& s : stages) {
            auto record = file->MakeStageRecord(s, params);
            // The record is built by the same object, so its layout matches the file's version.
            EXPECT_TRUE(file->AddStage(record.data())) << s << " " << file->PeekLastError();
        }
        return p;
    }
    // Gives a finished file the name of a maker file (the class never makes those itself).
    fs::path AsMakerFile(const fs::path& from, const std::string& makerName) {
        // Maker names such as QXSTAGES2.DAT are given by renaming; a protected open accepts only
        // such names, as ProtectedModeOpensOnlyMakerFiles shows.
        const fs::path to = dir / makerName;
        fs::rename(from, to);
        return to;
    }

    fs::path dir;
};

// ---------------------------------------------------------------- checksum

TEST(StageFileCRC, CheckValuesAndEmptyRange) {
    struct Case {
        const char* text;
        uint16_t stored;
    } cases[] = {{"abc", 0x259E}, {"123456789", 0x6E90}, {"", 0}};
    for (const Case& c : cases)
        EXPECT_EQ(StageFileCRC(reinterpret_cast<const uint8_t*>(c.text), std::strlen(c.text)), c.stored) << c.text;
}

// ---------------------------------------------------------------- layout

TEST_F(StageFiles, FileOfNStagesOpensWithNAndHasTheLayoutSize) {
    for (int n : {0, 1, 5}) {
        SCOPED_TRACE(n);
        // For each n the file is made afresh with no stages, then filled through a second object.
        const fs::path p = MakeFile("QX_USERSTAGES2.DAT", std::vector<std::string>(0));
        {
            QXStageInfoFile_V200 file;
            ASSERT_TRUE(file.OpenStageParameterFile(p.string(), false, false, true, true));
            for (int i = 0; i < n; ++i) {
                auto r = file.MakeStageRecord("STAGE-" + std::to_string(i), "0x1 " + std::to_string(i));
                ASSERT_TRUE(file.AddStage(r.data()));
            }
        }
        // One 2048-byte header record, n stage records and the 2-byte trailer: n = 5 gives 6 *
        // 2048 + 2 = 12290 bytes.
        EXPECT_EQ(fs::file_size(p), static_cast<uintmax_t>((n + 1) * 2048 + 2));
        QXStageInfoFile_V200 file;
        // The last argument false opens the file read-only, which checks the checksum of what was
        // written.
        ASSERT_TRUE(file.OpenStageParameterFile(p.string(), false, false, true, false)) << file.PeekLastError();
        int count = -1;
        ASSERT_TRUE(file.GetNumberOfStages(&count));
        EXPECT_EQ(count, n);
        if (n) {
            // Stages keep the order in which they were added.
            EXPECT_EQ(file.StageName(n - 1), "STAGE-" + std::to_string(n - 1));
        }
        fs::remove(p);
    }
}

TEST_F(StageFiles, HeaderCarriesVersionTextAndTheEncodedDefaultRecord) {
    const fs::path p = MakeFile("QX_USERSTAGES2.DAT", {});
    const std::vector<uint8_t> image = ReadBytes(p);
    ASSERT_EQ(image.size(), 2048u + 2);
    // The first two bytes hold the version, low byte first: 200.
    EXPECT_EQ(image[0] | (image[1] << 8), 200);
    // The header text starts at byte 14 and runs for 2024 bytes, up to byte 2038.
    const std::string text(reinterpret_cast<const char*>(image.data() + 14), 2024);
    EXPECT_EQ(text.rfind("Achsenparameter V2.00 ", 0), 0u) << text.substr(0, 60);
    const size_t hash = text.find(" Rev: 01 #");
    ASSERT_NE(hash, std::string::npos);
    // The four digits after " Rev: 01 #" give the length of the encoded block, which begins after
    // the '*'.
    const int blockSize = std::stoi(text.substr(hash + 10, 4));
    ASSERT_EQ(text[hash + 14], '*');
    // Run-length pairs (value, count 1..254) decode to the default stage record.
    std::vector<uint8_t> decoded;
    // Each pair is a byte value and a repeat count, so a block of 2k bytes decodes to the sum of k
    // counts.
    for (int i = 0; i < blockSize; i += 2) {
        const uint8_t value = static_cast<uint8_t>(text[hash + 15 + i]);
        const int count = static_cast<uint8_t>(text[hash + 16 + i]);
        ASSERT_GE(count, 1);
        ASSERT_LE(count, 254);
        decoded.insert(decoded.end(), static_cast<size_t>(count), value);
    }
    // The decoded bytes match the default record the class builds.
    EXPECT_EQ(decoded, QXStageInfoFile_V200().DefaultStageRecord());
    EXPECT_EQ(decoded[1000], 'X');
    EXPECT_EQ(decoded[2016], 0);
}

// Every malformed file is refused with a clear code, and left as it was.
TEST_F(StageFiles, MalformedFilesAreRefused) {
    // Two stages make a good file of 3 * 2048 + 2 bytes, which each case spoils in its own way.
    const std::vector<uint8_t> good = ReadBytes(MakeFile("good.dat", {"A", "B"}));
    std::vector<uint8_t> v1 = ReadBytes(MakeFile("v1.dat", {"A"}, true));
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        int code;
    };
    std::vector<Case> cases;
    // Every case here is refused with SIF_NO_FILE_OPEN, whatever the flaw.
    cases.push_back({"truncated by one byte", {good.begin(), good.end() - 1}, SIF_NO_FILE_OPEN});
    cases.push_back({"one byte too many", good, SIF_NO_FILE_OPEN});
    cases.back().bytes.push_back(0);
    cases.push_back({"shorter than a record", {good.begin(), good.begin() + 100}, SIF_NO_FILE_OPEN});
    // A version 1 file is refused by the version 2.00 reader.
    cases.push_back({"version 1 file", v1, SIF_NO_FILE_OPEN});
    std::vector<uint8_t> version = good;
    version[0] = 201;
    // The image is resealed, so only the version check, not the checksum, can refuse it.
    Reseal(version);
    cases.push_back({"header of another version", version, SIF_NO_FILE_OPEN});
    std::vector<uint8_t> noNul = good;
    // The name field sits at offset 2016 of a record and is 32 bytes long. Filling the first
    // stage's field with 'A' leaves no terminating NUL.
    std::memset(noNul.data() + 2048 + 2016, 'A', 32);
    Reseal(noNul);
    cases.push_back({"name without NUL", noNul, SIF_NO_FILE_OPEN});
    // Names with a slash, a parent reference, a blank, a newline or non-ASCII bytes; each is put
    // into the second stage's name and the image resealed.
    for (const char* bad : {"A/B", "..", "A B", "A\nB", "\xC3\xA4"}) {
        std::vector<uint8_t> image = good;
        std::memset(image.data() + 2 * 2048 + 2016, 0, 32);
        std::memcpy(image.data() + 2 * 2048 + 2016, bad, std::strlen(bad));
        Reseal(image);
        cases.push_back({bad, image, SIF_NO_FILE_OPEN});
    }
    std::vector<uint8_t> badCrc = good;
    // Flipping one bit of the trailer leaves the content intact but makes the checksum wrong.
    badCrc[good.size() - 1] ^= 0x01;
    cases.push_back({"wrong checksum", badCrc, SIF_NO_FILE_OPEN});

    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path p = dir / "case.dat";
        WriteBytes(p, c.bytes);
        QXStageInfoFile_V200 file;
        // The open is read-only, so the file must never change.
        EXPECT_FALSE(file.OpenStageParameterFile(p.string(), false, false, true, false));
        EXPECT_EQ(file.GetLastError(), c.code);
        EXPECT_FALSE(file.IsOpen());
        int n = 0;
        // After a failed open no file counts as open, and queries fail with SIF_NO_FILE_OPEN.
        EXPECT_FALSE(file.GetNumberOfStages(&n));
        EXPECT_EQ(file.GetLastError(), SIF_NO_FILE_OPEN);
        // The refused file is left byte for byte as it was.
        EXPECT_EQ(ReadBytes(p), c.bytes);
    }
}

TEST_F(StageFiles, OpenFailuresOfThePathItself) {
    // A directory that carries a file-like name.
    fs::create_directory(dir / "adir.dat");
    struct Case {
        std::string path;
        bool doNotCreate;
        int code;
    } cases[] = {
        {(dir / "missing.dat").string(), true, SIF_CANNOT_WRITE},      // ENOENT
        {(dir / "adir.dat").string(), true, SIF_CANNOT_OPEN},          // not a file
        {(dir / "nodir" / "x.dat").string(), false, SIF_CANNOT_WRITE}, // cannot be created
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        QXStageInfoFile_V200 file;
        EXPECT_FALSE(file.OpenStageParameterFile(c.path, false, false, c.doNotCreate, true));
        EXPECT_EQ(file.GetLastError(), c.code);
        EXPECT_FALSE(file.IsOpen());
    }
    // Larger than any stage file: refused before it is read.
    const fs::path huge = dir / "huge.dat";
    WriteBytes(huge, {});
    // resize_file only sets the length, which alone exceeds kMaxStageFileSize.
    fs::resize_file(huge, kMaxStageFileSize + 2048);
    QXStageInfoFile_V200 file;
    EXPECT_FALSE(file.OpenStageParameterFile(huge.string(), false, false, true, false));
    EXPECT_EQ(file.GetLastError(), SIF_NO_FILE_OPEN);
}

// ---------------------------------------------------------------- protection

TEST_F(StageFiles, ProtectedOpenChecksTheChecksumAndNeverWrites) {
    const fs::path p = AsMakerFile(MakeFile("tmp.dat", {"S1", "S2", "S3"}), "QXSTAGES2.DAT");
    const std::vector<uint8_t> good = ReadBytes(p);
    {
        QXStageInfoFile_V200 file;
        // The first argument asks for a protected open, which this maker file passes.
        ASSERT_TRUE(file.OpenStageParameterFile(p.string(), true, false, false, true)) << file.PeekLastError();
        int n = 0;
        ASSERT_TRUE(file.GetNumberOfStages(&n));
        EXPECT_EQ(n, 3);
        // Although writing was asked for, the maker file opens read-only.
        EXPECT_FALSE(file.CanWrite()) << "maker files are read only, whatever the caller asks";
        auto r = file.MakeStageRecord("NEW", "0x1 1");
        // Every kind of change is refused with SIF_FILE_PROTECTED.
        EXPECT_FALSE(file.AddStage(r.data()));
        EXPECT_EQ(file.GetLastError(), SIF_FILE_PROTECTED);
        EXPECT_FALSE(file.SetStageByIndex(0, r.data()));
        EXPECT_EQ(file.GetLastError(), SIF_FILE_PROTECTED);
        EXPECT_FALSE(file.RemoveStage("S1"));
        EXPECT_EQ(file.GetLastError(), SIF_FILE_PROTECTED);
        EXPECT_FALSE(file.WriteFile());
        EXPECT_EQ(file.GetLastError(), SIF_FILE_PROTECTED);
    }
    // Forced creation does not replace a maker file either.
    QXStageInfoFile_V200 forced;
    // The forced open reports success, but the maker file's bytes stay as they were.
    EXPECT_TRUE(forced.OpenStageParameterFile(p.string(), false, true, false, true));
    forced.Close();
    EXPECT_EQ(ReadBytes(p), good);

    // One flipped byte anywhere (header, a stage, the trailer) fails the protected open.
    for (size_t at : {size_t{20}, size_t{2048 + 7}, size_t{3 * 2048 + 2020}, good.size() - 2}) {
        SCOPED_TRACE(at);
        std::vector<uint8_t> flipped = good;
        // The image is not resealed, so the protected open must catch the change through the
        // checksum.
        flipped[at] ^= 0x40;
        WriteBytes(p, flipped);
        QXStageInfoFile_V200 file;
        EXPECT_FALSE(file.OpenStageParameterFile(p.string(), true, false, true, false));
        EXPECT_EQ(file.GetLastError(), SIF_NO_FILE_OPEN);
        EXPECT_EQ(ReadBytes(p), flipped);
    }
}

TEST_F(StageFiles, ProtectedModeOpensOnlyMakerFiles) {
    const fs::path p = MakeFile("QX_USERSTAGES2.DAT", {"A"});
    QXStageInfoFile_V200 file;
    // A protected open of a user-named file is refused with SIF_FILE_PROTECTED instead of being
    // opened read-only.
    EXPECT_FALSE(file.OpenStageParameterFile(p.string(), true, false, true, false));
    EXPECT_EQ(file.GetLastError(), SIF_FILE_PROTECTED);
    EXPECT_FALSE(file.IsOpen());
}

// A header that forbids writing wins over the caller's wish; then the checksum counts.
TEST_F(StageFiles, WritePermissionFlagReopensReadOnly) {
    const fs::path p = MakeFile("QX_USERSTAGES2.DAT", {"A"});
    std::vector<uint8_t> image = ReadBytes(p);
    // Byte 2044 of the header is the flag this test clears to forbid writing; resealing keeps the
    // checksum valid.
    image[2044] = 0;
    Reseal(image);
    WriteBytes(p, image);
    QXStageInfoFile_V200 file;
    // Asked to open for writing, the call still succeeds, but the file is read-only.
    ASSERT_TRUE(file.OpenStageParameterFile(p.string(), false, false, true, true));
    EXPECT_FALSE(file.CanWrite());
    EXPECT_FALSE(file.IsEditable());
    auto r = file.MakeStageRecord("B", "0x1 1");
    EXPECT_FALSE(file.AddStage(r.data()));
    EXPECT_EQ(file.GetLastError(), SIF_FILE_PROTECTED);
    file.Close();
    // Closing a read-only file writes nothing back.
    EXPECT_EQ(ReadBytes(p), image);

    // Now the checksum is wrong, and even the open that would fall back to read-only refuses the
    // file.
    image[2048 + 5] ^= 1;   // not resealed
    WriteBytes(p, image);
    EXPECT_FALSE(file.OpenStageParameterFile(p.string(), false, false, true, true));
    EXPECT_EQ(file.GetLastError(), SIF_NO_FILE_OPEN);
}

// A damaged user file is refused by an edit as by every read: an edit would sign the damage
// with a valid checksum, and the damaged values would then reach controllers.
TEST_F(StageFiles, DamagedUserFileIsNeverEdited) {
    const fs::path received = MakeFile("received.dat", {"NEW"});
    const fs::path p = MakeFile("QX_USERSTAGES2.DAT", {"A", "B"});
    std::vector<uint8_t> damaged = ReadBytes(p);
    // Changes one byte of stage A and leaves the checksum as it was.
    damaged[2048 + 5] ^= 0x01;   // in stage A's parameters, not resealed
    WriteBytes(p, damaged);
    CQXStageInfoKEL info;
    QXStageInfoFile_V200 file;
    struct Case {
        const char* what;
        std::function<bool()> edit;
    } cases[] = {
        {"removing another stage", [&] { return info.RemoveStage("B") || (info.GetLastError() != SIF_NO_FILE_OPEN); }},
        {"adding a received stage",
         [&] { return info.AddStagesFromFile(received.string()) || (info.GetLastError() != SIF_NO_FILE_OPEN); }},
        {"opening it for editing",
         [&] {
             return file.OpenStageParameterFile(p.string(), false, false, true, true) ||
                    (file.GetLastError() != SIF_NO_FILE_OPEN);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(c.edit()) << "accepted, or refused for another reason";
        // No edit has touched the damaged file.
        EXPECT_EQ(ReadBytes(p), damaged);
    }
}

// ---------------------------------------------------------------- names and records

TEST_F(StageFiles, StageNamesLengthAndCharacters) {
    const fs::path p = MakeFile("QX_USERSTAGES2.DAT", {});
    QXStageInfoFile_V200 file;
    ASSERT_TRUE(file.OpenStageParameterFile(p.string(), false, false, true, true));
    struct Case {
        std::string name;
        int code;
    } cases[] = {
        {std::string(31, 'N'), 0},
        {"lower.case@_-+&9", 0},
        {std::string(32, 'L'), SIF_INVALID_STAGE_NAME},
        {"", SIF_INVALID_STAGE_NAME},
        {"A/B", SIF_INVALID_STAGE_NAME},
        {"..", SIF_INVALID_STAGE_NAME},
        {"A B", SIF_INVALID_STAGE_NAME},
        {"A*", SIF_INVALID_STAGE_NAME},
    };
    int expected = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // CheckStageName with a limit of 31 gives the same code that AddStage leaves.
        EXPECT_EQ(CheckStageName(c.name, 31), c.code);
        auto r = file.MakeStageRecord(c.name, "0x1 1");
        EXPECT_EQ(file.AddStage(r.data()), c.code == 0);
        EXPECT_EQ(file.GetLastError(), c.code);
        if (c.code == 0) ++expected;
        // Prefilled with five bytes of 7 to show that the output is resized however ReadStage
        // ends.
        std::vector<uint8_t> out(5, 7);
        EXPECT_EQ(file.ReadStage(c.name, out), c.code == 0);
        if (c.name.size() > 31) {
            // ReadStage also reports a name that is too long as an invalid name.
            EXPECT_EQ(file.GetLastError(), SIF_INVALID_STAGE_NAME);
        }
        // The buffer is always resized to one 2048-byte record.
        EXPECT_EQ(out.size(), 2048u);
    }
    int n = 0;
    file.GetNumberOfStages(&n);
    // Only the two valid names were added.
    EXPECT_EQ(n, expected);
    // Version 1: 15 characters at most.
    EXPECT_EQ(QXStageInfoFile().MaxNameLength(), 15u);
    QXStageInfoFile v1;
    // The forced creation makes a fresh version 1 file.
    ASSERT_TRUE(v1.OpenStageParameterFile((dir / "v1.dat").string(), false, true, false, true));
    auto ok = v1.MakeStageRecord(std::string(15, 'A'), "0x1 1"), tooLong = v1.MakeStageRecord(std::string(16, 'A'), "");
    EXPECT_TRUE(v1.AddStage(ok.data()));
    EXPECT_FALSE(v1.AddStage(tooLong.data()));
    EXPECT_EQ(v1.GetLastError(), SIF_INVALID_STAGE_NAME);
}

TEST_F(StageFiles, EditingByIndexNameAndOnlyIfNew) {
    const fs::path p = MakeFile("QX_USERSTAGES2.DAT", {"A", "B"});
    QXStageInfoFile_V200 file;
    ASSERT_TRUE(file.OpenStageParameterFile(p.string(), false, false, true, true));
    auto b2 = file.MakeStageRecord("b", "0x1 2");
    // "b" clashes with the existing "B", since names compare upper-cased, and is refused as an
    // invalid name.
    EXPECT_FALSE(file.AddStageIfNew(b2.data())) << "names compare upper-cased";
    EXPECT_EQ(file.GetLastError(), SIF_INVALID_STAGE_NAME);
    // Only indexes 0 and 1 exist.
    EXPECT_FALSE(file.SetStageByIndex(2, b2.data()));
    EXPECT_EQ(file.GetLastError(), SIF_NO_SUCH_STAGE);
    // Index 1 holds B, which becomes "b".
    ASSERT_TRUE(file.SetStageByIndex(1, b2.data()));
    auto c = file.MakeStageRecord("C", "");
    // AddNStages_V200 takes records laid end to end, here C followed by D.
    std::vector<uint8_t> two = c;
    auto d = file.MakeStageRecord("D", "");
    two.insert(two.end(), d.begin(), d.end());
    ASSERT_TRUE(file.AddNStages_V200(two.data(), 2));
    ASSERT_TRUE(file.RemoveStage("A"));
    // A second removal finds nothing.
    EXPECT_FALSE(file.RemoveStage("A"));
    EXPECT_EQ(file.GetLastError(), SIF_NO_SUCH_STAGE);
    file.Close();

    // What was written reads back the same, with a valid checksum (read-only open checks it).
    ASSERT_TRUE(file.OpenStageParameterFile(p.string(), false, false, true, false));
    int n = 0;
    file.GetNumberOfStages(&n);
    // A, b, C and D, less A, leave three stages.
    ASSERT_EQ(n, 3);
    EXPECT_EQ(file.StageName(0), "b");
    EXPECT_EQ(file.StageName(2), "D");
    std::vector<uint8_t> out;
    // Lookup ignores case: "B" finds the stored "b", and its record comes back unchanged.
    ASSERT_TRUE(file.ReadStage("B", out));
    EXPECT_EQ(out, b2);
    EXPECT_FALSE(file.ReadStage("A", out));
    EXPECT_EQ(file.GetLastError(), SIF_NO_SUCH_STAGE);
    // The size is the header, three records and the trailer.
    EXPECT_EQ(fs::file_size(p), 4u * 2048 + 2);
}

// Two editors of one user file (threads here, processes alike) take turns: no stage is lost.
TEST_F(StageFiles, ConcurrentEditorsLoseNoStage) {
    const fs::path p = MakeFile("QX_USERSTAGES2.DAT", {});
    constexpr int kPerThread = 50;
    auto editor = [&](char prefix) {
        for (int i = 0; i < kPerThread; ++i) {
            // A fresh object for each stage, so each add opens, writes and closes the file while
            // the other thread may be doing the same.
            QXStageInfoFile_V200 file;
            ASSERT_TRUE(file.OpenStageParameterFile(p.string(), false, false, true, true)) << file.PeekLastError();
            auto r = file.MakeStageRecord(std::string(1, prefix) + std::to_string(i), "0x1 1");
            ASSERT_TRUE(file.AddStage(r.data()));
        }
    };
    std::thread a(editor, 'A'), b(editor, 'B');
    a.join();
    b.join();
    QXStageInfoFile_V200 file;
    ASSERT_TRUE(file.OpenStageParameterFile(p.string(), false, false, true, false));
    int n = 0;
    file.GetNumberOfStages(&n);
    // Each thread adds 50 stages, so any lost update would leave fewer than 100.
    EXPECT_EQ(n, 2 * kPerThread);
}

// The parameter text becomes command arguments: only "<id> <value>" lines of one printable
// word each pass.
TEST_F(StageFiles, ParameterTextIsCheckedBeforeUse) {
    QXStageInfoFile_V200 file;
    struct Case {
        std::string text;
        bool ok;
        size_t pairs;
    } cases[] = {
        {"0x1 150\n0x3C NAME\n", true, 2},
        {"", true, 0},
        {"1 2.5e-3\n\n60 X", true, 2},
        {"0x1 150\nRBT", false, 0},
        {"0x1 1 2", false, 0},
        {"0xZZ 1", false, 0},
        {"0x1FFFFFFFF 1", false, 0},
        {"0x1 a\x18", false, 0},
        {"0x1 \r", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = file.MakeStageRecord("S", c.text);
        std::vector<std::pair<std::string, std::string>> out;
        EXPECT_EQ(file.StageParameters(r.data(), out), c.ok);
        // A refused text yields no pairs at all, not even the ones before the bad line.
        EXPECT_EQ(out.size(), c.pairs);
        if (!c.ok) {
            // A bad text counts as a damaged file and reports SIF_NO_FILE_OPEN.
            EXPECT_EQ(file.GetLastError(), SIF_NO_FILE_OPEN);
        }
    }
    // A text that fills the whole area has no end mark.
    auto r = file.MakeStageRecord("S", "");
    // Filling the area up to kMarkerOffset with '1' leaves no room for the end mark.
    std::memset(r.data(), '1', QXStageInfoFile_V200::kMarkerOffset);
    std::vector<std::pair<std::string, std::string>> out;
    EXPECT_FALSE(file.StageParameters(r.data(), out));
}

// ---------------------------------------------------------------- the catalogue

TEST_F(StageFiles, AvailableStagesInLookupOrderEachOnce) {
    MakeFile("QX_USERSTAGES2.DAT", {"USER2", "SHARED"});
    MakeFile("QX_USERSTAGES.DAT", {"USER1"}, true);
    AsMakerFile(MakeFile("m2.dat", {"MAKER2", "SHARED"}), "QXSTAGES2.DAT");
    AsMakerFile(MakeFile("m1.dat", {"MAKER1"}, true), "QXSTAGES.DAT");
    AsMakerFile(MakeFile("o.dat", {"ORVO"}), "QXORVOSTAGES2.DAT");
    // Single-stage files are numbered; file 10 sorts after file 3 by number, not by text.
    MakeFile("QX_USERSTAGES10.dat", {"SINGLE10"});
    MakeFile("QX_USERSTAGES3.dat", {"SINGLE3"});
    MakeFile("QX_USERSTAGES4.dat", {"TWO", "STAGES"});                  // not a single stage
    const fs::path locked = MakeFile("QX_USERSTAGES5.dat", {"LOCKED"});   // not editable
    std::vector<uint8_t> image = ReadBytes(locked);
    image[2044] = 0;
    Reseal(image);
    WriteBytes(locked, image);
    const fs::path later = MakeFile("QX_USERSTAGES6.dat", {"LATER"});     // newer revision
    image = ReadBytes(later);
    image[2046] = kStageFileRevision + 1;
    Reseal(image);
    WriteBytes(later, image);
    WriteBytes(dir / "QX_USERSTAGES7.dat", {1, 2, 3});                    // not a stage file
    MakeFile("OTHER1.dat", {"NOTASINGLE"});

    CQXStageInfoKEL info;
    std::string list;
    ASSERT_TRUE(info.GetAvailableStages(list));
    // The order is the version 2.00 user file, the version 1 user file, the maker files and the
    // ORVO file, then the single-stage files by number. SHARED appears once, from the user file,
    // and files 4 to 7 and OTHER1 are left out. Names are joined with " \n", and the last ends in
    // "\n" alone.
    EXPECT_EQ(list, "USER2 \nSHARED \nUSER1 \nMAKER2 \nMAKER1 \nORVO \nSINGLE3 \nSINGLE10\n");

    // A broken maker file drops out of the list; the others stay.
    image = ReadBytes(dir / "QXSTAGES2.DAT");
    // Byte 3000 lies in the first stage of the maker file; without a reseal the checksum fails.
    image[3000] ^= 1;
    WriteBytes(dir / "QXSTAGES2.DAT", image);
    ASSERT_TRUE(info.GetAvailableStages(list));
    // SHARED stays, since it also comes from the user file.
    EXPECT_EQ(list, "USER2 \nSHARED \nUSER1 \nMAKER1 \nORVO \nSINGLE3 \nSINGLE10\n");
}

TEST_F(StageFiles, LookupFiltersByControllerMarker) {
    const fs::path p = MakeFile("QX_USERSTAGES2.DAT", {});
    {
        QXStageInfoFile_V200 file;
        ASSERT_TRUE(file.OpenStageParameterFile(p.string(), false, false, true, true));
        // The third argument is a controller marker; a stage marked ALL is listed for any
        // controller.
        auto all = file.MakeStageRecord("ANY", "0x1 1", "ALL");
        auto k104 = file.MakeStageRecord("ONLY104", "0x1 1", "K-104");
        ASSERT_TRUE(file.AddStage(all.data()));
        ASSERT_TRUE(file.AddStage(k104.data()));
    }
    CQXStageInfoKEL info;
    std::string list;
    ASSERT_TRUE(info.GetAvailableStages(list, "K-104"));
    // For K-104 both stages are listed; for K-102 only ANY is.
    EXPECT_EQ(list, "ANY \nONLY104\n");
    ASSERT_TRUE(info.GetAvailableStages(list, "K-102"));
    EXPECT_EQ(list, "ANY\n");
    FoundStage found;
    EXPECT_FALSE(info.FindStage("ONLY104", found, "K-102"));
    EXPECT_EQ(info.GetLastError(), SIF_NO_SUCH_STAGE);
    // The name matches whatever its case, and found.name gives it as stored.
    ASSERT_TRUE(info.FindStage("only104", found, "K-104"));
    EXPECT_EQ(found.name, "ONLY104");
    // The single pair comes from "0x1 1".
    ASSERT_EQ(found.parameters.size(), 1u);
}

TEST_F(StageFiles, WithoutStageFilesTheCatalogueSaysSo) {
    CQXStageInfoKEL info;
    std::string list;
    // An empty stage directory yields SIF_NO_STAGE_FILES.
    EXPECT_FALSE(info.GetAvailableStages(list));
    EXPECT_EQ(info.GetLastError(), SIF_NO_STAGE_FILES);
    // Without QX_KEL_PATH there is no directory to look in either.
    unsetenv("QX_KEL_PATH");
    FoundStage found;
    EXPECT_FALSE(info.FindStage("A", found));
    EXPECT_EQ(info.GetLastError(), SIF_NO_STAGE_FILES);
    EXPECT_FALSE(info.AddStagesFromFile((dir / "x.dat").string()));
}

// Links and special files planted in the stage directory: nothing is read, written or created
// through them, and no call waits on a FIFO.
TEST_F(StageFiles, PlantedLinksAndSpecialFilesAreRefusedWithoutBlocking) {
    const fs::path outside = dir / "outside";
    fs::create_directory(outside);
    const fs::path received = MakeFile("received.dat", {"NEW"});
    // mkfifo makes a named pipe, and opening it for reading blocks until a writer comes.
    auto fifo = [&](const std::string& name) { ASSERT_EQ(::mkfifo((dir / name).c_str(), 0600), 0); };
    struct Case {
        const char* what;
        std::function<void()> plant;
        const char* visible;   // what the catalogue lists before anything is added
    } cases[] = {
        {"user file linked to a stage file outside",
         [&] { fs::create_symlink(MakeFile("outside/victim.dat", {"VICTIM"}), dir / "QX_USERSTAGES2.DAT"); }, ""},
        {"user file linked to nothing", [&] { fs::create_symlink(outside / "made.dat", dir / "QX_USERSTAGES2.DAT"); }, ""},
        {"lock file linked to nothing",
         [&] {
             MakeFile("QX_USERSTAGES2.DAT", {"GOOD"});
             fs::remove(dir / "QX_USERSTAGES2.DAT.lock");
             fs::create_symlink(outside / "made.lock", dir / "QX_USERSTAGES2.DAT.lock");
         },
         "GOOD\n"},
        {"maker file linked to a stage file outside",
         [&] { fs::create_symlink(MakeFile("outside/maker.dat", {"VICTIM"}), dir / "QXSTAGES2.DAT"); }, ""},
        {"user file a FIFO", [&] { fifo("QX_USERSTAGES2.DAT"); }, ""},
        {"single stage file a FIFO",
         [&] {
             MakeFile("QX_USERSTAGES.DAT", {"GOOD"}, true);
             fifo("QX_USERSTAGES3.dat");
         },
         "GOOD\n"},
        {"maker file a FIFO", [&] { fifo("QXSTAGES.DAT"); }, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto& e : fs::directory_iterator(dir))
            if (e.path().filename() != "received.dat") fs::remove_all(e.path());
        fs::create_directory(outside);
        c.plant();
        // Records the name and bytes of every file outside, sorted, to show whether anything there
        // changed or appeared.
        const auto snapshot = [&] {
            std::vector<std::pair<std::string, std::vector<uint8_t>>> files;
            for (const auto& e : fs::directory_iterator(outside)) files.emplace_back(e.path().filename(), ReadBytes(e.path()));
            std::sort(files.begin(), files.end());
            return files;
        };
        const auto before = snapshot();
        // Every call of the catalogue, each on a thread of its own, must end by itself; one that
        // waits on a FIFO is released by opening it for writing, and fails the test.
        std::string list;
        FoundStage found;
        std::function<void()> calls[] = {
            [&] { CQXStageInfoKEL().GetAvailableStages(list); },
            [&] { CQXStageInfoKEL().FindStage("VICTIM", found); },
            [&] { CQXStageInfoKEL().AddStagesFromFile(received.string()); },
            [&] { CQXStageInfoKEL().RemoveStage("VICTIM"); },
        };
        for (auto& call : calls) {
            // Each call runs on its own thread, so a call stuck on a FIFO does not stall the test.
            auto done = std::async(std::launch::async, call);
            const bool ended = kelsim_test::WaitFor(
                [&] { return done.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 10000);
            EXPECT_TRUE(ended) << "a call waits on a FIFO";
            // A stuck call is released by opening each FIFO for writing without blocking, tried up
            // to 100 times 10 ms apart, so that get() can return.
            for (int i = 0; !ended && i < 100 && done.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready; ++i)
                for (const auto& e : fs::directory_iterator(dir))
                    if (e.is_fifo()) ::close(::open(e.path().c_str(), O_WRONLY | O_NONBLOCK));
            // Waits for the call to end and passes on any exception it threw.
            done.get();
        }
        EXPECT_EQ(snapshot(), before) << "a file outside was written or made";
        // This is the list from the first call, GetAvailableStages, made before the add.
        EXPECT_EQ(list, c.visible);   // as the first call found it
    }
}

TEST_F(StageFiles, AddingFromAReceivedFileAndRemoving) {
    const fs::path received = MakeFile("received.dat", {"NEW1", "NEW2"});
    const fs::path link = dir / "link-to-received.dat";   // the caller's path may hold links
    // The catalogue accepts a link in the path the caller gives.
    fs::create_symlink(received, link);
    CQXStageInfoKEL info;
    // With no user file yet, the add creates QX_USERSTAGES2.DAT holding the two new stages.
    ASSERT_TRUE(info.AddStagesFromFile(link.string())) << info.GetLastError();
    std::string list;
    ASSERT_TRUE(info.GetAvailableStages(list));
    EXPECT_EQ(list, "NEW1 \nNEW2\n");
    // Keeps the user file's bytes, to show later that the refused adds leave it unchanged.
    const std::vector<uint8_t> user = ReadBytes(dir / "QX_USERSTAGES2.DAT");

    // Again: the names exist, nothing is added.
    EXPECT_FALSE(info.AddStagesFromFile(received.string()));
    // The names already exist, so nothing is added and the code is SIF_INVALID_STAGE_NAME.
    EXPECT_EQ(info.GetLastError(), SIF_INVALID_STAGE_NAME);
    // A damaged received file is refused before anything is written.
    std::vector<uint8_t> damaged = ReadBytes(MakeFile("damaged.dat", {"NEW3"}));
    // Flips a bit in the received file's stage record without resealing.
    damaged[2048 + 3] ^= 2;
    WriteBytes(dir / "damaged.dat", damaged);
    EXPECT_FALSE(info.AddStagesFromFile((dir / "damaged.dat").string()));
    EXPECT_EQ(info.GetLastError(), SIF_NO_FILE_OPEN);
    // So is one whose parameter text could change what is sent.
    MakeFile("hostile.dat", {"NEW4"}, false, "0x1 1\nRBT");
    EXPECT_FALSE(info.AddStagesFromFile((dir / "hostile.dat").string()));
    EXPECT_EQ(info.GetLastError(), SIF_NO_FILE_OPEN);
    EXPECT_EQ(ReadBytes(dir / "QX_USERSTAGES2.DAT"), user);

    // Removal matches the name whatever its case.
    ASSERT_TRUE(info.RemoveStage("new1"));
    ASSERT_TRUE(info.GetAvailableStages(list));
    EXPECT_EQ(list, "NEW2\n");
    EXPECT_FALSE(info.RemoveStage("NEW1"));
    EXPECT_EQ(info.GetLastError(), SIF_NO_SUCH_STAGE);
    // A name that reaches outside the directory, contains a slash or is empty is refused as an
    // invalid name.
    for (const char* bad : {"../QX_USERSTAGES2.DAT", "A/B", ""}) {
        EXPECT_FALSE(info.RemoveStage(bad)) << bad;
        EXPECT_EQ(info.GetLastError(), SIF_INVALID_STAGE_NAME);
    }
    // Maker stages cannot be removed.
    AsMakerFile(MakeFile("m.dat", {"MAKER"}), "QXSTAGES2.DAT");
    const std::vector<uint8_t> maker = ReadBytes(dir / "QXSTAGES2.DAT");
    // A stage from a maker file is not removed, and the maker file stays unchanged.
    EXPECT_FALSE(info.RemoveStage("MAKER"));
    EXPECT_EQ(ReadBytes(dir / "QXSTAGES2.DAT"), maker);
}

} // namespace
