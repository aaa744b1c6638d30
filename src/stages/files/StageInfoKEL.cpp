/*
 * Finds stages across the stage files of the configuration directory, and adds or removes stages
 * in the user files. ForEachOpenFile opens the files in a fixed lookup order (user files, then
 * maker files, then numbered single stage files) and hands each to a visitor. GetAvailableStages
 * and FindStage build on it, so a stage in an earlier file hides a later one with the same
 * upper-cased name. The reader class for a file is chosen from its version number by
 * MakeStageFileReader. Errors are left in m_iLastError, which is reset to 0 on success.
 */
#include "stages/files/StageInfoKEL.h"

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <set>
#include <unistd.h>

#include "logging/QXLogger.h"
#include "platform/SafeFile.h"
#include "platform/Settings.h"

namespace qx::stages {

namespace {

constexpr const char* kUserStem = "QX_USERSTAGES";
constexpr const char* kLogPrefix = "CQXStageInfoKEL::GetAvailableStages()";
constexpr size_t kMaxSingleStageFiles = 10000;

// A record fits when no model is asked for, when it has no marker (StageMarker gives "" for
// 256-byte records), when its marker is "ALL", or when the marker equals the model, both
// upper-cased. For example, marker "ab12" fits model "AB12".
bool FitsModel(const QXStageInfoFile& file, const uint8_t* record, const std::string& model) {
    if (model.empty()) return true;
    const std::string marker = UpperStageName(file.StageMarker(record));
    return marker.empty() || marker == "ALL" || marker == UpperStageName(model);
}

// The version number in the first two bytes of a file, -1 when it cannot be read (or is
// no regular file: opened as every stage file is, see platform/SafeFile.h).
int PeekVersion(const std::string& path) {
    const int fd = qx::platform::OpenRegularFile(path, O_RDONLY);
    if (fd < 0) return -1;
    unsigned char b[2];
    const bool ok = qx::platform::ReadWholeFile(fd, b, 2);
    ::close(fd);
    // Little-endian: bytes C8 00 give 200.
    return ok ? b[0] | (b[1] << 8) : -1;
}

// Whether the stage directory holds an entry of that name (a link counts: it is refused
// when opened, not passed over in silence).
bool Present(const std::string& path) {
    std::error_code ec;
    // symlink_status does not follow links, so a link whose target is missing still counts as
    // present; a status error gives a status that does not exist, so false.
    return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

} // namespace

// Only versions 100 and 200 have a reader. Any other number, including PeekVersion's -1, gives
// nullptr, which callers must test.
std::shared_ptr<QXStageInfoFile> MakeStageFileReader(int version) {
    if (version == 200) return std::make_shared<QXStageInfoFile_V200>();
    if (version == 100) return std::make_shared<QXStageInfoFile>();
    return nullptr;
}

std::string CQXStageInfoKEL::Directory() { return qx::platform::ConfigurationDirectory().value_or(std::string()); }

// Version 0 gives the stem without an extension; an unknown version gives "" rather than a path.
std::string CQXStageInfoKEL::UserStageFileName(int version) {
    const char* name = version == 0 ? "QX_USERSTAGES" : version == 100 ? "QX_USERSTAGES.DAT"
                     : version == 200 ? "QX_USERSTAGES2.DAT" : nullptr;
    if (!name) return std::string();
    return Directory() + "/" + name;
}

// Calls visit(file) for every stage file that opens, in lookup order; visit returns false
// to stop. Gives the number of files visited; with none, m_iLastError tells why: the error
// of the last file that would not open, or SIF_NO_STAGE_FILES.
template <class Visit>
int CQXStageInfoKEL::ForEachOpenFile(Visit&& visit) {
    int visited = 0;
    // Preset so that a run that opens nothing reports SIF_NO_STAGE_FILES unless a failed open
    // overwrites it. After a successful visit the field keeps whatever it held, so callers reset
    // it themselves.
    m_iLastError = SIF_NO_STAGE_FILES;
    const std::string dir = Directory();
    if (dir.empty()) {
        QXLOG_DEBUG("%s no stage directory (Path) set", kLogPrefix);
        return 0;
    }
    // Each generation's user file comes first, so its stages hide those of the maker files listed
    // after it.
    static const Source kSources[] = {
        {"QX_USERSTAGES2.DAT", 200, "userstages(2)"}, {"QX_USERSTAGES.DAT", 100, "userstages(2)"},
        {"QXSTAGES2.DAT", 200, "qxstages(2)"},        {"QXSTAGES.DAT", 100, "qxstages(2)"},
        {"QXORVOSTAGES2.DAT", 200, "qxorvostages(2)"},
    };
    for (const Source& s : kSources) {
        QXLOG_DEBUG("%s look in %s", kLogPrefix, s.logName);
        auto file = MakeStageFileReader(s.version);
        const std::string path = dir + "/" + s.file;
        // Absent files are skipped without touching m_iLastError; only a file that exists but
        // fails to open leaves its error.
        if (!Present(path)) continue;
        if (!file->OpenStageParameterFile(path, IsProtectedStageFileName(s.file), false, true, false)) {
            m_iLastError = file->GetLastError();
            QXLOG_WARN("%s %s skipped: error %d", kLogPrefix, path.c_str(), m_iLastError);
            continue;
        }
        ++visited;
        if (!visit(file)) return visited;
    }

    // Single stage files "<stem><n>.dat", in the order of n.
    std::map<unsigned long, std::string> singles;
    std::error_code ec;
    const std::string stem = kUserStem;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        const std::string name = entry.path().filename().string();
        // A name must be the stem, then at least one character, then lowercase ".dat". For
        // example, "QX_USERSTAGES12.dat" gives digits "12"; "QX_USERSTAGES.dat" is too short;
        // "QX_USERSTAGES2.DAT" fails the case-sensitive extension check.
        if (name.size() <= stem.size() + 4 || name.compare(0, stem.size(), stem) != 0) continue;
        if (name.compare(name.size() - 4, 4, ".dat") != 0) continue;
        const std::string digits = name.substr(stem.size(), name.size() - stem.size() - 4);
        // At most six digits keeps stoul in range. The map orders files by number, so 9 comes
        // before 10. Of "01" and "1", only the first one found is kept.
        if (digits.size() > 6 || !std::all_of(digits.begin(), digits.end(), ::isdigit)) continue;
        singles.emplace(std::stoul(digits), entry.path().string());
        // The scan stops at 10000 accepted names in directory order, not at the lowest numbers.
        if (singles.size() >= kMaxSingleStageFiles) break;
    }
    for (const auto& [n, path] : singles) {
        const int version = PeekVersion(path);
        // Newer versions are skipped. An unreadable or unknown version (-1, or for example 150)
        // falls through to the V200 reader, and its open then decides.
        if (version > 200) {
            QXLOG_DEBUG("%s Single Stage File %s has correct version higher than %d", kLogPrefix, path.c_str(), 200);
            continue;
        }
        auto file = MakeStageFileReader(version);
        if (!file) file = MakeStageFileReader(200);
        // Failures in single stage files are only logged; they never change m_iLastError.
        if (!file->OpenStageParameterFile(path, false, false, true, false)) {
            QXLOG_DEBUG("%s Single Stage File %s wasn't opened due to error %d", kLogPrefix, path.c_str(),
                        file->GetLastError());
            continue;
        }
        // A single stage file is used only if its header permits editing, it holds exactly one
        // stage, and its revision is one this library reads.
        if (!file->IsEditable()) {
            QXLOG_DEBUG("%s Single Stage File %s is not editable", kLogPrefix, path.c_str());
            continue;
        }
        int count = 0;
        file->GetNumberOfStages(&count);
        if (count != 1) {
            QXLOG_DEBUG("%s Single Stage File %s holds only one stage", kLogPrefix, path.c_str());
            continue;
        }
        if (file->Revision() > kStageFileRevision) {
            QXLOG_DEBUG("%s Single Stage File %s has correct revision higher than %d", kLogPrefix, path.c_str(),
                        kStageFileRevision);
            continue;
        }
        QXLOG_DEBUG("%s content of Single Stage File %s was added", kLogPrefix, path.c_str());
        ++visited;
        if (!visit(file)) return visited;
    }
    return visited;
}

bool CQXStageInfoKEL::GetAvailableStages(std::vector<std::string>& names, const std::string& modelFilter) {
    names.clear();
    std::set<std::string> seen;
    // The visitor always returns true, so every file is read. The set keeps the first spelling of
    // each upper-cased name, so "Alpha" from the user file hides "ALPHA" from a maker file.
    const int files = ForEachOpenFile([&](const std::shared_ptr<QXStageInfoFile>& file) {
        int count = 0;
        file->GetNumberOfStages(&count);
        for (int i = 0; i < count; ++i) {
            if (!FitsModel(*file, file->StageRecord(i), modelFilter)) continue;
            const std::string name = file->StageName(i);
            if (seen.insert(UpperStageName(name)).second) names.push_back(name);
        }
        return true;
    });
    if (files == 0) return false;
    m_iLastError = 0;
    return true;
}

bool CQXStageInfoKEL::GetAvailableStages(std::string& list, const std::string& modelFilter) {
    std::vector<std::string> names;
    if (!GetAvailableStages(names, modelFilter)) return false;
    list = StageListText(names);
    return true;
}

std::string StageListText(const std::vector<std::string>& names) {
    std::string list;
    // Names are joined by " \n" and the list ends with "\n": {"A","B"} gives "A \nB\n", and no
    // names give "".
    for (size_t i = 0; i < names.size(); ++i) list += (i ? " \n" : "") + names[i];
    if (!list.empty()) list += "\n";
    return list;
}

bool CQXStageInfoKEL::FindStage(const std::string& name, FoundStage& found, const std::string& modelFilter) {
    // 31 is the longest name of the 2048-byte generation: its 32-byte field less the NUL.
    if (CheckStageName(name, 31) != 0) return Fail(SIF_INVALID_STAGE_NAME);
    const std::string upper = UpperStageName(name);
    bool hit = false;
    int error = SIF_NO_SUCH_STAGE;
    const int files = ForEachOpenFile([&](const std::shared_ptr<QXStageInfoFile>& file) {
        int count = 0;
        file->GetNumberOfStages(&count);
        for (int i = 0; i < count; ++i) {
            const uint8_t* record = file->StageRecord(i);
            // The first record in lookup order with that name and a fitting marker ends the
            // search, even if its parameters then fail to parse; later files are not tried.
            if (UpperStageName(file->StageName(i)) != upper || !FitsModel(*file, record, modelFilter)) continue;
            found.name = file->StageName(i);
            found.record.assign(record, record + file->RecordSize());
            hit = file->StageParameters(record, found.parameters);
            if (!hit) error = file->GetLastError();
            found.file = file;
            return false;
        }
        return true;
    });
    // found.file keeps the reader object and its data, but the file itself is closed.
    if (found.file) found.file->Close();
    if (files == 0) return false;
    // A matched record whose text does not parse reports that file's error; no match gives
    // SIF_NO_SUCH_STAGE.
    return hit ? (m_iLastError = 0, true) : Fail(error);
}

bool CQXStageInfoKEL::AddStagesFromFile(const std::string& given) {
    // The caller names the file: links in that name are the caller's to choose; the file
    // itself is then opened like every stage file.
    std::error_code ec;
    // Resolving follows the links in the caller's path. When canonical fails, the path is used as
    // given and the open below reports the error.
    const std::filesystem::path resolved = std::filesystem::canonical(given, ec);
    const std::string path = ec ? given : resolved.string();
    const int version = PeekVersion(path);
    auto source = MakeStageFileReader(version);
    // -1 means the first two bytes could not be read; any other unknown number means the content
    // is not a stage file.
    if (!source) return Fail(version < 0 ? SIF_CANNOT_WRITE : SIF_NO_FILE_OPEN);
    // Opened read only, so its checksum is checked; read whole and closed before the user
    // file is opened (it may be the same file).
    if (!source->OpenStageParameterFile(path, false, false, true, false)) return Fail(source->GetLastError());
    int count = 0;
    source->GetNumberOfStages(&count);
    std::vector<std::pair<std::string, std::string>> params;
    std::vector<std::string> names;
    // Every stage's parameters are parsed before the user file is touched, so one bad stage means
    // nothing is added.
    for (int i = 0; i < count; ++i) {
        if (!source->StageParameters(source->StageRecord(i), params)) return Fail(source->GetLastError());
        names.push_back(UpperStageName(source->StageName(i)));
    }
    std::vector<uint8_t> records;
    source->ReadAllStages(records);
    source->Close();
    if (Directory().empty()) {
        QXLOG_ERROR("CQXStageInfoKEL::AddStagesFromFile: no stage directory (Path) set");
        return Fail(SIF_CANNOT_WRITE);
    }
    auto user = MakeStageFileReader(version);
    // The user file of the source's own generation is opened writable, and may be created here.
    if (!user->OpenStageParameterFile(UserStageFileName(version), false, false, false, true)) return Fail(user->GetLastError());
    if (!user->CanWrite()) return Fail(SIF_CANNOT_WRITE);
    std::set<std::string> seen;
    for (const std::string& name : names) {
        std::vector<uint8_t> existing;
        // A name that appears twice in the source, or already exists in this user file, fails the
        // whole import before any record is added. The other generation's user file and the maker
        // files are not checked.
        if (!seen.insert(name).second || user->ReadStage(name, existing)) {
            QXLOG_ERROR("CQXStageInfoKEL::AddStagesFromFile: stage %s exists already", name.c_str());
            return Fail(SIF_INVALID_STAGE_NAME);
        }
        // A failed ReadStage leaves SIF_NO_SUCH_STAGE in the reader; reading the error resets it,
        // so it cannot be mistaken for an error from AddNStages.
        user->GetLastError();
    }
    // All records go in one AddNStages call. An empty source adds nothing and succeeds.
    if (count > 0 && !user->AddNStages(records.data(), count)) return Fail(user->GetLastError());
    return true;
}

bool CQXStageInfoKEL::RemoveStage(const std::string& name) {
    if (CheckStageName(name, 31) != 0) return Fail(SIF_INVALID_STAGE_NAME);
    if (Directory().empty()) return Fail(SIF_NO_SUCH_STAGE);
    bool removed = false;
    // Both user files are tried, newer first, and the stage is removed from each file that holds
    // it. Maker and single stage files are never changed.
    for (int version : {200, 100}) {
        const std::string path = UserStageFileName(version);
        if (!Present(path)) continue;
        auto user = MakeStageFileReader(version);
        // The file is opened writable without creating it. A failed open ends the call, even after
        // the stage was already removed from the first file.
        if (!user->OpenStageParameterFile(path, false, false, true, true)) return Fail(user->GetLastError());
        if (user->RemoveStage(name)) {
            removed = true;
            continue;
        }
        const int error = user->GetLastError();
        // A miss in one file is not an error; any other failure returns at once.
        if (error != SIF_NO_SUCH_STAGE) return Fail(error);
    }
    return removed ? true : Fail(SIF_NO_SUCH_STAGE);
}

} // namespace qx::stages
