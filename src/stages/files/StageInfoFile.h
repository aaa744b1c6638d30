// Stage parameter files: a header record, N stage records of a fixed size and a CRC-16
// trailer. QXStageInfoFile reads and writes the 256-byte generation, QXStageInfoFile_V200
// the 2048-byte one. The whole file is kept in memory; every change is saved at once, as a
// new file renamed over the old one (a failed or killed save leaves the old file), by the
// holder of the file's lock, which an object opened for editing holds until Close().
//
// Record layout of this library (both generations, offsets inside one record):
//   header record: u16 version, u16 year, month, day, hour, minute, second, then the header
//                  text; the last four bytes are the write-permission flag (1 = the file may
//                  be edited), a reserved byte and the u16 revision.
//   stage record:  [0, ParameterAreaSize()) the parameter text "<id> <value>" lines, ended
//                  by NUL; V2.00 only: the controller marker at 1484 ("ALL" or a model name,
//                  NUL-terminated, 32 bytes); the stage name, NUL-terminated, in the last
//                  NameFieldSize() bytes.
// All numbers are little-endian.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/SafeFile.h"

namespace qx::stages {

enum StageFileError : int {
    SIF_INVALID_STAGE_NAME = 16,   // too long, bad characters, or a stage of that name exists
    SIF_FILE_PROTECTED = -1035,
    SIF_NO_FILE_OPEN = -1036,      // also: the file's content is not a valid stage file
    SIF_NO_SUCH_STAGE = -1037,
    SIF_CANNOT_OPEN = -1039,
    SIF_CANNOT_WRITE = -1078,
    SIF_NO_STAGE_FILES = -1053,    // no stage file could be found at all
};

// The checksum as stored in a stage file (CRC-16/X-25 with its two bytes exchanged); 0 for
// an empty range.
uint16_t StageFileCRC(const uint8_t* data, size_t size);

// Maker files: opened read only, never written, their checksum always checked.
bool IsProtectedStageFileName(const std::string& path);

// A stage name as it may stand in a file: 1..maxLength characters of the stage-name set
// after upper-casing, no "..". Gives 0 or SIF_INVALID_STAGE_NAME.
int CheckStageName(const std::string& name, size_t maxLength);
std::string UpperStageName(const std::string& name);

// The file's own upper bound: larger files are refused before they are read.
constexpr size_t kMaxStageFileSize = 16u << 20;
constexpr int kStageFileRevision = 1;   // revision this library writes and reads at most

class QXStageInfoFile {
public:
    QXStageInfoFile() = default;
    virtual ~QXStageInfoFile();
    QXStageInfoFile(const QXStageInfoFile&) = delete;
    QXStageInfoFile& operator=(const QXStageInfoFile&) = delete;

    // path: a bare file name is looked up in the "Path" directory; a path with a directory
    // part is used as it is. checkProtection: only the maker files may be opened.
    bool OpenStageParameterFile(const std::string& path, bool checkProtection, bool forceCreation,
                                bool doNotCreate, bool openWritable);
    void Close();
    bool IsOpen() const { return m_bOpen; }
    bool CanWrite() const { return m_bCanWrite; }
    // The header's write-permission flag (what "editable" means for a file).
    bool IsEditable() const;
    const std::string& Path() const { return m_Path; }
    int FileVersion() const { return m_iFileVersion; }
    int Revision() const { return m_iRevision; }

    bool GetNumberOfStages(int* count);
    bool ReadAllStages(std::vector<uint8_t>& records);
    // The record of the named stage (compared upper-cased). On failure record is zeroed.
    bool ReadStage(const std::string& name, std::vector<uint8_t>& record);
    // Name of stage index (0-based), "" when out of range.
    std::string StageName(int index) const;
    const uint8_t* StageRecord(int index) const;

    bool SetStageByIndex(int index, const uint8_t* record);
    bool AddStage(const uint8_t* record);
    bool AddNStages(const uint8_t* records, int count);
    // Adds only when no stage of the record's name exists (otherwise SIF_INVALID_STAGE_NAME).
    bool AddStageIfNew(const uint8_t* record);
    bool RemoveStage(const std::string& name);
    bool MakeCRC();
    bool WriteFile();

    int GetLastError() { int e = m_iLastError; m_iLastError = 0; return e; }
    int PeekLastError() const { return m_iLastError; }

    // ---- what depends on the generation ----
    virtual const char* ClassName() const { return "QXStageInfoFile"; }
    virtual size_t RecordSize() const { return 256; }
    virtual size_t NameFieldSize() const { return 16; }
    virtual size_t ParameterAreaSize() const { return 240; }
    virtual int Version() const { return 100; }
    size_t MaxNameLength() const { return NameFieldSize() - 1; }
    size_t NameOffset() const { return RecordSize() - NameFieldSize(); }
    // A stage record of this generation with every byte "unset", as the header encodes it.
    virtual std::vector<uint8_t> DefaultStageRecord() const;
    // Builds the header record from the current date and time.
    virtual bool SetHeaderInformation();

    // Makes a record of this generation: name, parameter text, controller marker.
    std::vector<uint8_t> MakeStageRecord(const std::string& name, const std::string& parameters,
                                         const std::string& marker = "ALL") const;
    // The controller marker of a record ("" for the generation without one).
    virtual std::string StageMarker(const uint8_t*) const { return std::string(); }
    // The parameter text of a record, checked: false (SIF_NO_FILE_OPEN) when it does not
    // parse. Pairs are (id as written, value as written).
    bool StageParameters(const uint8_t* record, std::vector<std::pair<std::string, std::string>>& out);

protected:
    bool Fail(int code) { m_iLastError = code; return false; }
    bool CheckRecordName(const uint8_t* record);
    std::string RecordName(const uint8_t* record) const;
    int FindStage(const std::string& upperName) const;
    bool BuildHeaderBlock(std::vector<uint8_t>& header);
    virtual void WriteMarker(uint8_t*, const std::string&) const {}
    bool CheckContent();
    bool SetRecordCount(size_t n);

    bool m_bOpen = false;
    qx::platform::FileLock m_Lock;   // held while the file is open for editing
    bool m_bCanWrite = false;
    bool m_bProtected = false;
    int m_iNrOfStages = 0;
    std::vector<uint8_t> m_sapStageParameters;
    size_t m_iStageParametersFileSize = 0;
    int m_iFileVersion = 0;
    int m_iRevision = 0;
    int m_iLastError = 0;
    std::string m_Path;
};

class QXStageInfoFile_V200 : public QXStageInfoFile {
public:
    static constexpr size_t kMarkerOffset = 1484;
    static constexpr size_t kMarkerSize = 32;

    const char* ClassName() const override { return "QXStageInfoFile_V200"; }
    size_t RecordSize() const override { return 2048; }
    size_t NameFieldSize() const override { return 32; }
    size_t ParameterAreaSize() const override { return kMarkerOffset; }
    int Version() const override { return 200; }
    std::vector<uint8_t> DefaultStageRecord() const override;
    bool SetHeaderInformation() override { return SetHeaderInformation_V200(); }
    bool SetHeaderInformation_V200();
    bool AddNStages_V200(const uint8_t* records, int count) { return AddNStages(records, count); }
    std::string StageMarker(const uint8_t* record) const override;

protected:
    void WriteMarker(uint8_t* record, const std::string& marker) const override;
};

} // namespace qx::stages
