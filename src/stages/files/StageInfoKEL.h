// The stage files of the "Path" directory as one catalogue: the user files, the maker's
// files and the single stage files, in the order in which a stage name is looked up.
#pragma once
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "stages/files/StageInfoFile.h"

namespace qx::stages {

// A list of stage names as the stage queries answer it: " \n" between names, "\n" at the end.
std::string StageListText(const std::vector<std::string>& names);

// One stage found in the files: its record and the file generation that holds it.
struct FoundStage {
    std::string name;
    std::vector<uint8_t> record;
    std::shared_ptr<QXStageInfoFile> file;   // the (closed) reader of its generation
    std::vector<std::pair<std::string, std::string>> parameters;   // (id, value), checked
};

class CQXStageInfoKEL {
public:
    // Directory of the stage files: the "Path" setting; "" when it is not set.
    static std::string Directory();
    // User stage file of a version: 0 -> the stem of the single stage files, 100 -> version 1,
    // 200 -> version 2.00, other -> "". With the directory and a '/' in front.
    static std::string UserStageFileName(int version);

    // Names of every usable stage, each once (the first file that holds it wins), joined by
    // " \n". modelFilter: "" for all, else only stages marked "ALL" or for that model.
    bool GetAvailableStages(std::string& list, const std::string& modelFilter = std::string());
    bool GetAvailableStages(std::vector<std::string>& names, const std::string& modelFilter = std::string());
    // Looks a stage up by name in the same order; error 16 for a name that cannot be one,
    // -1037 when no file holds it, -1036 when its record does not parse.
    bool FindStage(const std::string& name, FoundStage& found, const std::string& modelFilter = std::string());
    // Adds the stages of a stage file (e.g. one received from elsewhere; its checksum must be
    // right) to the user stage file of its generation, only those not known there yet.
    bool AddStagesFromFile(const std::string& path);
    // Removes a stage from the user stage files (never from the maker's files).
    bool RemoveStage(const std::string& name);

    int GetLastError() { int e = m_iLastError; m_iLastError = 0; return e; }

private:
    struct Source {
        std::string file;      // bare name in the directory
        int version;           // 100 or 200
        const char* logName;   // for "look in %s"
    };
    template <class Visit>
    int ForEachOpenFile(Visit&& visit);
    bool Fail(int code) { m_iLastError = code; return false; }

    int m_iLastError = 0;
};

// A reader of the given version (100 or 200), or null.
std::shared_ptr<QXStageInfoFile> MakeStageFileReader(int version);

} // namespace qx::stages
