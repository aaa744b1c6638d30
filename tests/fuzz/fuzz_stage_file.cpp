// The stage file reader on arbitrary bytes, through a real file: both generations, read only
// and writable, every stage's name and parameter text, and on a writable open an edit that
// must leave a file the read-only open accepts.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include "stages/files/StageInfoFile.h"
#include "stages/files/StageInfoKEL.h"

using namespace qx::stages;

namespace {

const std::string& WorkFile() {
    static const std::string path = [] {
        // In memory where there is such a file system: the file is rewritten several times a run.
        char shm[] = "/dev/shm/qx_fuzz_stage_XXXXXX";
        char tmp[] = "/tmp/qx_fuzz_stage_XXXXXX";
        const char* dir = mkdtemp(shm);
        if (!dir) dir = mkdtemp(tmp);
        if (!dir) std::abort();
        return std::string(dir) + "/input.dat";
    }();
    return path;
}

void WriteInput(const uint8_t* data, size_t size) {
    FILE* f = std::fopen(WorkFile().c_str(), "wb");
    if (!f) std::abort();
    if (size && std::fwrite(data, 1, size, f) != size) std::abort();
    std::fclose(f);
}

void Exercise(QXStageInfoFile& file, bool writable) {
    if (!file.OpenStageParameterFile(WorkFile(), false, false, true, writable)) {
        if (file.IsOpen()) __builtin_trap();   // a failed open leaves no file open
        return;
    }
    int n = -1;
    if (!file.GetNumberOfStages(&n) || n < 0) __builtin_trap();
    std::vector<std::pair<std::string, std::string>> params;
    for (int i = 0; i < n; ++i) {
        const std::string name = file.StageName(i);
        if (CheckStageName(name, file.MaxNameLength()) != 0) __builtin_trap();   // checked at open
        file.StageParameters(file.StageRecord(i), params);
        for (const auto& [id, value] : params)
            if (value.find_first_of(" \t\r\n") != std::string::npos || id.empty()) __builtin_trap();
        std::vector<uint8_t> record;
        if (!file.ReadStage(name, record)) __builtin_trap();
    }
    std::vector<uint8_t> all;
    file.ReadAllStages(all);
    if (all.size() != static_cast<size_t>(n) * file.RecordSize()) __builtin_trap();
    if (!file.CanWrite()) return;

    auto record = file.MakeStageRecord("FUZZ-ADDED", "0x1 1");
    if (!file.AddStageIfNew(record.data())) return;
    if (n > 0 && !file.RemoveStage(file.StageName(0))) __builtin_trap();
    file.Close();
    // What this library wrote opens read only, checksum and all.
    if (!file.OpenStageParameterFile(WorkFile(), false, false, true, false)) __builtin_trap();
    file.Close();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 64 * 2048) return 0;
    StageFileCRC(data, size);
    for (bool writable : {false, true}) {
        {
            WriteInput(data, size);
            QXStageInfoFile_V200 v200;
            Exercise(v200, writable);
        }
        WriteInput(data, size);
        QXStageInfoFile v1;
        Exercise(v1, writable);
    }
    return 0;
}
