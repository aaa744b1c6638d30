/*
 * Reads and edits a stage parameter file that is kept in memory as one byte image. The image is a
 * header record, then N stage records of RecordSize bytes, then a two-byte checksum. Opening takes
 * the file's lock when it is writable, reads the whole file, and checks its size, version,
 * checksum and every stage name. Every edit changes the image, recomputes the checksum with
 * MakeCRC and replaces the whole file through WriteFile. Close releases the lock and resets the
 * state, and it runs first in each open. The V200 class adds a marker field to each record.
 */
#include "stages/files/StageInfoFile.h"

#include <boost/crc.hpp>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "logging/QXLogger.h"
#include "platform/SafeFile.h"
#include "platform/Settings.h"

namespace qx::stages {

namespace {

// Matched against the base name exactly and case sensitively. A file with one of these names is
// opened only for reading and is never created.
constexpr const char* kProtectedFiles[] = {"QXSTAGES.DAT", "QXSTAGES2.DAT", "QXORVOSTAGES2.DAT"};
// Checked after upper-casing, so lower-case letters pass. A blank is not in the set.
constexpr const char* kNameCharacters = "ABCDEFGHIJKLMNOPQRSTUVWXYZ1234567890.@_-+&";
// The header text starts after seven 16-bit fields (7 × 2 = 14 bytes).
constexpr size_t kHeaderTextOffset = 14;

// Little endian: the bytes C8 00 give 200. PutU16 keeps only the low 16 bits of v.
uint16_t GetU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
void PutU16(uint8_t* p, unsigned v) {
    p[0] = static_cast<uint8_t>(v & 0xFF);
    p[1] = static_cast<uint8_t>((v >> 8) & 0xFF);
}

// Only '/' counts as a separator. A path without one is returned whole.
std::string BaseName(const std::string& path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Another editor of the same file holds its lock for one save: wait for it, not without end.
constexpr int kLockWaitMs = 5000;

// A value of the parameter text: printable, no blank, so that it stays one wire argument.
bool IsWireToken(const std::string& s) {
    // Accepts 1 to 64 bytes from '!' to '~'. The blank, control bytes and non-ASCII bytes are
    // refused.
    if (s.empty() || s.size() > 64) return false;
    for (unsigned char c : s)
        if (c < 0x21 || c > 0x7E) return false;
    return true;
}

bool IsParameterId(const std::string& s) {
    // Accepts decimal digits, or hex after "0x" or "0X". The whole text, prefix included, must be
    // at most 10 characters and its value must fit in 32 bits. "0xFFFFFFFF" passes; "4294967296"
    // has 10 digits but fails the value check. "0x" alone is read as decimal and fails on the 'x'.
    if (s.empty() || s.size() > 10) return false;
    size_t i = 0;
    int base = 10;
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) i = 2, base = 16;
    for (; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (base == 16 ? !std::isxdigit(c) : !std::isdigit(c)) return false;
    }
    return std::strtoull(s.c_str(), nullptr, 0) <= 0xFFFFFFFFull;
}

} // namespace

// Empty input gives 0 without running the CRC. Otherwise the X-25 result has its two bytes
// swapped: 0x1234 becomes 0x3412, which PutU16 then stores as 12 34, the X-25 value in big-endian
// order.
uint16_t StageFileCRC(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    boost::crc_optimal<16, 0x1021, 0xFFFF, 0xFFFF, true, true> crc;   // CRC-16/X-25
    crc.process_bytes(data, size);
    const uint16_t x25 = crc.checksum();
    return static_cast<uint16_t>((x25 >> 8) | (x25 << 8));
}

// Only the base name is compared, so any directory holding one of these names counts.
bool IsProtectedStageFileName(const std::string& path) {
    const std::string name = BaseName(path);
    for (const char* p : kProtectedFiles)
        if (name == p) return true;
    return false;
}

// Upper-cases byte by byte with std::toupper, which in the default C locale changes only ASCII
// letters.
std::string UpperStageName(const std::string& name) {
    std::string upper = name;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return upper;
}

// Returns 0 or SIF_INVALID_STAGE_NAME. ".." is refused anywhere, while single dots are allowed.
// The explicit '\0' test is needed because std::strchr also finds the terminating NUL, so an
// embedded NUL would otherwise pass.
int CheckStageName(const std::string& name, size_t maxLength) {
    if (name.empty() || name.size() > maxLength || name.find("..") != std::string::npos) return SIF_INVALID_STAGE_NAME;
    for (char c : UpperStageName(name))
        if (c == '\0' || !std::strchr(kNameCharacters, c)) return SIF_INVALID_STAGE_NAME;
    return 0;
}

// ---------------------------------------------------------------- opening

QXStageInfoFile::~QXStageInfoFile() { Close(); }

// Releases the lock first, then empties the image and counters. m_Path and m_iLastError keep their
// values.
void QXStageInfoFile::Close() {
    m_Lock.Unlock();
    m_bOpen = false;
    m_bCanWrite = false;
    m_bProtected = false;
    m_iNrOfStages = 0;
    m_sapStageParameters.clear();
    m_iStageParametersFileSize = 0;
    m_iFileVersion = 0;
    m_iRevision = 0;
}

// With checkProtection set, a name that is not in kProtectedFiles fails with SIF_FILE_PROTECTED.
bool QXStageInfoFile::OpenStageParameterFile(const std::string& pathIn, bool checkProtection, bool forceCreation,
                                             bool doNotCreate, bool openWritable) {
    Close();
    m_iLastError = 0;
    QXLOG_DEBUG("%s::OpenStageParameterFile: Opening %s", ClassName(), pathIn.c_str());
    const bool isProtected = IsProtectedStageFileName(pathIn);
    if (checkProtection && !isProtected) {
        QXLOG_ERROR("File is not protected");
        return Fail(SIF_FILE_PROTECTED);
    }
    if (isProtected) {
        // The maker's files are never edited or made by this library.
        openWritable = false;
        forceCreation = false;
        doNotCreate = true;
    }

    std::string path = pathIn;
    // A bare name is placed in the configuration directory when there is one. Otherwise it is used
    // relative to the current directory.
    if (pathIn.find('/') == std::string::npos) {
        if (auto dir = qx::platform::ConfigurationDirectory()) {
            path = *dir + "/" + pathIn;
            QXLOG_DEBUG("KEL path found: %s", path.c_str());
        } else {
            QXLOG_DEBUG("No KEL path found or wanted, using %s", path.c_str());
        }
    } else {
        QXLOG_DEBUG("No KEL path found or wanted, using %s", path.c_str());
    }

    // An editor holds the file's lock from here to Close(): what it reads is what it replaces,
    // and a file is only created or replaced by the holder.
    bool writable = openWritable;
    // The lock is taken before the file is opened, so the image read below is the content later
    // saves replace.
    if (writable) {
        const int err = m_Lock.Lock(path, kLockWaitMs);
        // When permissions forbid the lock, the file is opened read only instead of failing.
        if (err == EACCES || err == EPERM || err == EROFS) {
            writable = false;   // a directory this process cannot change: the file is read only
        } else if (err != 0) {
            QXLOG_ERROR("%s: cannot lock %s: %s", ClassName(), path.c_str(),
                        err == ELOOP ? "its lock file is a symbolic link" : std::strerror(err));
            return Fail(err > 13 || err == EWOULDBLOCK ? SIF_CANNOT_OPEN : SIF_CANNOT_WRITE);
        }
    }

    struct stat st {};
    // -ENOENT stands for "no file" when opening is skipped because the file is to be forced new,
    // so the create test below holds.
    int fd = -ENOENT;
    if (!(writable && forceCreation)) {
        fd = qx::platform::OpenRegularFile(path, writable ? O_RDWR : O_RDONLY, &st);
        // Opening for writing was refused, so the lock is dropped and the file is read without it.
        if (fd == -EACCES && writable) {   // a file without write permission is read only
            m_Lock.Unlock();
            writable = false;
            fd = qx::platform::OpenRegularFile(path, O_RDONLY, &st);
        }
    }
    QXLOG_DEBUG("%s", writable ? "File can be written into" : "File is read only");
    // For example, a writable open of a missing file with forceCreation and doNotCreate both false
    // creates it. Protected names never get here, because their doNotCreate is true and writable
    // is false.
    const bool create = fd == -ENOENT && writable && (forceCreation || !doNotCreate);
    if (fd < 0 && !create) {
        const int err = -fd;
        QXLOG_ERROR("(creating and) opening %s failed: %s", path.c_str(),
                    err == ELOOP                           ? "it is a symbolic link"
                    : err == qx::platform::kNotRegularFile ? "it is not a regular file"
                                                           : std::strerror(err));
        m_Lock.Unlock();
        return Fail(err > 13 ? SIF_CANNOT_OPEN : SIF_CANNOT_WRITE);
    }
    const size_t size = create ? 0 : static_cast<size_t>(st.st_size);
    // The size bound is checked before the image is allocated.
    if (size > kMaxStageFileSize) {
        QXLOG_ERROR("%s::OpenStageParameterFile: %s is too large (%zu bytes)", ClassName(), path.c_str(), size);
        ::close(fd);
        Close();
        return Fail(SIF_NO_FILE_OPEN);
    }
    m_sapStageParameters.assign(size, 0);
    // A created file has nothing to read, and its fd is still -ENOENT, so it is not closed.
    const bool read = create || qx::platform::ReadWholeFile(fd, m_sapStageParameters.data(), size);
    if (fd >= 0) ::close(fd);
    if (!read) {
        QXLOG_ERROR("%s::OpenStageParameterFile: reading %s failed", ClassName(), path.c_str());
        Close();
        return Fail(SIF_CANNOT_OPEN);
    }
    m_bOpen = true;
    m_bCanWrite = writable;
    m_bProtected = isProtected;
    m_Path = path;
    m_iStageParametersFileSize = size;

    // A file of 1 to RecordSize-1 bytes, or an empty file opened read only, is refused. Only an
    // empty writable file receives a fresh header and zero stages.
    if (size < RecordSize()) {
        // Shorter than one record: a new file. Only an empty one is ours to fill.
        if (!m_bCanWrite || size != 0) {
            QXLOG_ERROR("%s::OpenStageParameterFile: %s is not a stage file (%zu bytes)", ClassName(), path.c_str(), size);
            Close();
            return Fail(SIF_NO_FILE_OPEN);
        }
        QXLOG_DEBUG("new file");
        SetRecordCount(0);
        if (!SetHeaderInformation() || !WriteFile()) {
            // The error code is taken before Close, with SIF_CANNOT_WRITE used when nothing set
            // one.
            int code = m_iLastError ? m_iLastError : SIF_CANNOT_WRITE;
            Close();
            return Fail(code);
        }
        m_iFileVersion = Version();
        m_iRevision = kStageFileRevision;
        return true;
    }
    // A file of N stages is (N + 1) × RecordSize + 2 bytes. For example, 4 × RecordSize + 2 bytes
    // gives (size − 2) / RecordSize − 1 = 3 stages.
    if ((size - 2) % RecordSize() != 0) {
        QXLOG_ERROR("%s::OpenStageParameterFile: size %zu is not (N + 1) * %zu + 2", ClassName(), size, RecordSize());
        Close();
        return Fail(SIF_NO_FILE_OPEN);
    }
    m_iNrOfStages = static_cast<int>((size - 2) / RecordSize() - 1);
    QXLOG_DEBUG("%d PossibleStages", m_iNrOfStages);

    // The version is in the first two header bytes and the revision in the last two.
    m_iFileVersion = GetU16(m_sapStageParameters.data());
    m_iRevision = GetU16(m_sapStageParameters.data() + RecordSize() - 2);
    if (m_iFileVersion != Version()) {
        QXLOG_ERROR("Version conflict");
        Close();
        return Fail(SIF_NO_FILE_OPEN);
    }

    // Header byte RecordSize-4 must be 1 for editing. Otherwise the lock is released and the file
    // stays open for reading only.
    if (!IsEditable() && m_bCanWrite) {
        QXLOG_DEBUG("the header forbids writing: the file is read only");
        m_Lock.Unlock();
        m_bCanWrite = false;
    }
    // Every file this library writes carries its checksum: a damaged one is neither used nor
    // edited (an edit would sign the damage).
    const size_t covered = m_iStageParametersFileSize - 2;
    const uint16_t stored = GetU16(m_sapStageParameters.data() + covered);
    if (stored != StageFileCRC(m_sapStageParameters.data(), covered)) {
        QXLOG_ERROR("SIF_INVALIDE_CRC: %s is damaged", path.c_str());
        Close();
        return Fail(SIF_NO_FILE_OPEN);
    }
    if (!CheckContent()) {
        Close();
        return Fail(SIF_NO_FILE_OPEN);
    }
    return true;
}

// An image shorter than one record is never editable.
bool QXStageInfoFile::IsEditable() const {
    return m_sapStageParameters.size() >= RecordSize() && m_sapStageParameters[RecordSize() - 4] == 1;
}

// Every stage name must be one the library could have written: the names end up in answer
// lines and in commands.
bool QXStageInfoFile::CheckContent() {
    for (int i = 0; i < m_iNrOfStages; ++i)
        if (!CheckRecordName(StageRecord(i))) {
            QXLOG_ERROR("%s: stage %d of %s has an invalid name", ClassName(), i + 1, m_Path.c_str());
            return false;
        }
    return true;
}

// The name field must contain a NUL, so a name of NameFieldSize bytes without one is refused. The
// text is then held to MaxNameLength and the name character set. A failure is recorded as
// SIF_INVALID_STAGE_NAME.
bool QXStageInfoFile::CheckRecordName(const uint8_t* record) {
    const uint8_t* field = record + NameOffset();
    if (!std::memchr(field, 0, NameFieldSize())) return Fail(SIF_INVALID_STAGE_NAME);
    if (CheckStageName(RecordName(record), MaxNameLength()) != 0) return Fail(SIF_INVALID_STAGE_NAME);
    return true;
}

// The name ends at the first NUL, or at the end of the field.
std::string QXStageInfoFile::RecordName(const uint8_t* record) const {
    const char* field = reinterpret_cast<const char*>(record + NameOffset());
    return std::string(field, strnlen(field, NameFieldSize()));
}

// ---------------------------------------------------------------- reading

bool QXStageInfoFile::GetNumberOfStages(int* count) {
    if (!IsOpen()) return Fail(SIF_NO_FILE_OPEN);
    if (count) *count = m_iNrOfStages;
    return true;
}

// Copies only the stage records, without the header or checksum. When no file is open, records is
// left empty.
bool QXStageInfoFile::ReadAllStages(std::vector<uint8_t>& records) {
    records.clear();
    if (!IsOpen()) return Fail(SIF_NO_FILE_OPEN);
    const auto first = m_sapStageParameters.begin() + static_cast<std::ptrdiff_t>(RecordSize());
    records.assign(first, first + static_cast<std::ptrdiff_t>(RecordSize() * static_cast<size_t>(m_iNrOfStages)));
    return true;
}

// Stage i sits at (i + 1) × RecordSize, because record 0 is the header. An index out of range
// gives nullptr.
const uint8_t* QXStageInfoFile::StageRecord(int index) const {
    if (index < 0 || index >= m_iNrOfStages) return nullptr;
    return m_sapStageParameters.data() + RecordSize() * (static_cast<size_t>(index) + 1);
}

std::string QXStageInfoFile::StageName(int index) const {
    const uint8_t* record = StageRecord(index);
    return record ? RecordName(record) : std::string();
}

// The caller passes the name already upper-cased, and each stored name is upper-cased for the
// compare. The first match wins, and -1 means there is none.
int QXStageInfoFile::FindStage(const std::string& upperName) const {
    for (int i = 0; i < m_iNrOfStages; ++i)
        if (UpperStageName(StageName(i)) == upperName) return i;
    return -1;
}

bool QXStageInfoFile::ReadStage(const std::string& name, std::vector<uint8_t>& record) {
    // The output is zero-filled first, so on any failure the caller still gets a zeroed record of
    // full size. A name longer than MaxNameLength fails before any lookup.
    record.assign(RecordSize(), 0);
    if (name.size() > MaxNameLength()) return Fail(SIF_INVALID_STAGE_NAME);
    if (!IsOpen()) return Fail(SIF_NO_FILE_OPEN);
    const int index = FindStage(UpperStageName(name));
    if (index < 0) return Fail(SIF_NO_SUCH_STAGE);
    std::memcpy(record.data(), StageRecord(index), RecordSize());
    return true;
}

// The parameter area is NUL-ended text of "id value" lines separated by '\n', and empty lines are
// skipped. For example, "0x10 5\n20 abc\n" gives {("0x10","5"), ("20","abc")}. A line without a
// blank, a bad id or a bad value fails the whole area, and out changes only on success.
bool QXStageInfoFile::StageParameters(const uint8_t* record, std::vector<std::pair<std::string, std::string>>& out) {
    out.clear();
    const char* area = reinterpret_cast<const char*>(record);
    const size_t len = strnlen(area, ParameterAreaSize());
    if (len == ParameterAreaSize()) return Fail(SIF_NO_FILE_OPEN);   // no end mark
    std::vector<std::pair<std::string, std::string>> pairs;
    size_t pos = 0;
    const std::string text(area, len);
    while (pos < text.size()) {
        size_t lf = text.find('\n', pos);
        const std::string line = text.substr(pos, lf == std::string::npos ? std::string::npos : lf - pos);
        pos = lf == std::string::npos ? text.size() : lf + 1;
        if (line.empty()) continue;
        // The split is at the first blank, so a value containing another blank fails IsWireToken.
        const size_t blank = line.find(' ');
        if (blank == std::string::npos) return Fail(SIF_NO_FILE_OPEN);
        std::string id = line.substr(0, blank), value = line.substr(blank + 1);
        if (!IsParameterId(id) || !IsWireToken(value)) return Fail(SIF_NO_FILE_OPEN);
        pairs.emplace_back(std::move(id), std::move(value));
    }
    out = std::move(pairs);
    return true;
}

// ---------------------------------------------------------------- records

std::vector<uint8_t> QXStageInfoFile::DefaultStageRecord() const {
    // The filler is 'X'. The first four bytes are zeroed so the parameter text is empty, and the
    // name field is all NUL.
    std::vector<uint8_t> record(RecordSize(), 'X');
    std::memset(record.data(), 0, 4);
    std::memset(record.data() + NameOffset(), 0, NameFieldSize());
    return record;
}

std::vector<uint8_t> QXStageInfoFile_V200::DefaultStageRecord() const {
    std::vector<uint8_t> record = QXStageInfoFile::DefaultStageRecord();
    std::memset(record.data() + kMarkerOffset, 0, kMarkerSize);
    return record;
}

// Parameters are cut to one byte less than the area so a NUL always ends them. A name is copied up
// to the full field, so one that fills it has no NUL, and CheckRecordName then refuses it.
std::vector<uint8_t> QXStageInfoFile::MakeStageRecord(const std::string& name, const std::string& parameters,
                                                      const std::string& marker) const {
    std::vector<uint8_t> record = DefaultStageRecord();
    std::memset(record.data(), 0, ParameterAreaSize());
    std::memcpy(record.data(), parameters.data(), std::min(parameters.size(), ParameterAreaSize() - 1));
    std::memcpy(record.data() + NameOffset(), name.data(), std::min(name.size(), NameFieldSize()));
    WriteMarker(record.data(), marker);
    return record;
}

void QXStageInfoFile_V200::WriteMarker(uint8_t* record, const std::string& marker) const {
    std::memset(record + kMarkerOffset, 0, kMarkerSize);
    // The marker is cut to kMarkerSize − 1 bytes, which keeps a NUL for StageMarker to stop at.
    std::memcpy(record + kMarkerOffset, marker.data(), std::min(marker.size(), kMarkerSize - 1));
}

std::string QXStageInfoFile_V200::StageMarker(const uint8_t* record) const {
    const char* field = reinterpret_cast<const char*>(record + kMarkerOffset);
    return std::string(field, strnlen(field, kMarkerSize));
}

// ---------------------------------------------------------------- editing

bool QXStageInfoFile::SetRecordCount(size_t n) {
    // Sets the size to (n + 1) × RecordSize + 2, for example 3 × RecordSize + 2 for two stages.
    // Existing bytes stay and new bytes are zero. The checksum bytes are valid only after MakeCRC
    // runs.
    m_iNrOfStages = static_cast<int>(n);
    m_iStageParametersFileSize = (n + 1) * RecordSize() + 2;
    m_sapStageParameters.resize(m_iStageParametersFileSize, 0);
    return true;
}

// Checks run in a fixed order: open, index, write permission, then the record's name. The record
// is replaced in place and the file is saved.
bool QXStageInfoFile::SetStageByIndex(int index, const uint8_t* record) {
    if (!IsOpen()) return Fail(SIF_NO_FILE_OPEN);
    if (index < 0 || index >= m_iNrOfStages) return Fail(SIF_NO_SUCH_STAGE);
    if (!m_bCanWrite) return Fail(SIF_FILE_PROTECTED);
    if (!record || !CheckRecordName(record)) return Fail(SIF_INVALID_STAGE_NAME);
    std::memcpy(m_sapStageParameters.data() + RecordSize() * (static_cast<size_t>(index) + 1), record, RecordSize());
    return MakeCRC() && WriteFile();
}

bool QXStageInfoFile::AddStage(const uint8_t* record) {
    QXLOG_DEBUG("enter %s::AddStage", ClassName());
    return AddNStages(record, 1);
}

bool QXStageInfoFile::AddNStages(const uint8_t* records, int count) {
    QXLOG_DEBUG("enter %s::%s", ClassName(), Version() == 200 ? "AddNStages_V200" : "AddNStages");
    if (!IsOpen()) return Fail(SIF_NO_FILE_OPEN);
    if (!m_bCanWrite) return Fail(SIF_FILE_PROTECTED);
    // The size the file would have is checked against kMaxStageFileSize before anything changes.
    // The names of all new records are checked before the first one is copied.
    if (!records || count < 1 || static_cast<size_t>(m_iNrOfStages + count + 1) * RecordSize() + 2 > kMaxStageFileSize)
        return Fail(SIF_NO_SUCH_STAGE);
    for (int i = 0; i < count; ++i)
        if (!CheckRecordName(records + RecordSize() * static_cast<size_t>(i))) return false;
    const size_t old = static_cast<size_t>(m_iNrOfStages);
    SetRecordCount(old + static_cast<size_t>(count));
    std::memcpy(m_sapStageParameters.data() + RecordSize() * (old + 1), records, RecordSize() * static_cast<size_t>(count));
    if (MakeCRC() && WriteFile()) return true;
    SetRecordCount(old);   // the image stays what the file holds
    return false;
}

bool QXStageInfoFile::AddStageIfNew(const uint8_t* record) {
    if (!IsOpen()) return Fail(SIF_NO_FILE_OPEN);
    if (!record || !CheckRecordName(record)) return Fail(SIF_INVALID_STAGE_NAME);
    // An existing name, compared without regard to case, is reported as SIF_INVALID_STAGE_NAME.
    if (FindStage(UpperStageName(RecordName(record))) >= 0) return Fail(SIF_INVALID_STAGE_NAME);
    return AddStage(record);
}

bool QXStageInfoFile::RemoveStage(const std::string& name) {
    if (!IsOpen()) return Fail(SIF_NO_FILE_OPEN);
    const int index = FindStage(UpperStageName(name));
    if (index < 0) return Fail(SIF_NO_SUCH_STAGE);
    if (!m_bCanWrite) return Fail(SIF_FILE_PROTECTED);
    // The whole image is copied so a failed save can put it back. Erasing the record moves the
    // later records and the checksum forward, so SetRecordCount only records the new count and
    // size.
    std::vector<uint8_t> saved = m_sapStageParameters;
    const auto first = m_sapStageParameters.begin() + static_cast<std::ptrdiff_t>(RecordSize() * (static_cast<size_t>(index) + 1));
    m_sapStageParameters.erase(first, first + static_cast<std::ptrdiff_t>(RecordSize()));
    SetRecordCount(static_cast<size_t>(m_iNrOfStages - 1));
    if (MakeCRC() && WriteFile()) return true;
    m_sapStageParameters = std::move(saved);
    m_iNrOfStages += 1;
    m_iStageParametersFileSize = m_sapStageParameters.size();
    return false;
}

bool QXStageInfoFile::MakeCRC() {
    // The image must hold at least a header and a checksum, and its length must equal the recorded
    // file size.
    if (m_iStageParametersFileSize < RecordSize() + 2 || m_sapStageParameters.size() != m_iStageParametersFileSize)
        return Fail(SIF_NO_FILE_OPEN);
    const size_t length = m_iStageParametersFileSize - 2;
    QXLOG_DEBUG("%s::MakeCRC: m_iStageParametersFileSize = %d, length = %d", ClassName(),
                static_cast<int>(m_iStageParametersFileSize), static_cast<int>(length));
    PutU16(m_sapStageParameters.data() + length, StageFileCRC(m_sapStageParameters.data(), length));
    return true;
}

// The whole image replaces the file (see platform/SafeFile.h): a save that fails or is
// killed leaves the file as it was. Only the lock holder gets here (m_bCanWrite).
bool QXStageInfoFile::WriteFile() {
    if (!IsOpen()) return Fail(SIF_NO_FILE_OPEN);
    // A file that is open read only, or is protected, is never written.
    if (!m_bCanWrite || m_bProtected) return Fail(SIF_FILE_PROTECTED);
    qx::platform::RemoveStaleReplacements(m_Path);
    const qx::platform::FileResult r =
        qx::platform::ReplaceFile(m_Path, 0600, m_sapStageParameters.data(), m_sapStageParameters.size());
    if (!r) {
        QXLOG_ERROR("%s: saving %s failed while %s: %s%s", ClassName(), m_Path.c_str(), r.step, std::strerror(r.error),
                    r.replaced ? "" : "; the file is as it was");
        // A save that fails after the file was already replaced still counts as saved. Only a save
        // that left the old file in place fails.
        if (!r.replaced) return Fail(SIF_CANNOT_WRITE);
    }
    return true;
}

// ---------------------------------------------------------------- header

// Version, date and time, the header text with the run-length encoded default record, and
// the write-permission flag and revision in the last four bytes.
bool QXStageInfoFile::BuildHeaderBlock(std::vector<uint8_t>& header) {
    header.assign(RecordSize(), 0);
    std::time_t now = std::time(nullptr);
    std::tm tm {};
    localtime_r(&now, &tm);
    const int version = Version();
    // Seven little-endian 16-bit fields in local time: version, year, month, day, hour, minute,
    // second.
    const unsigned fields[] = {static_cast<unsigned>(version), static_cast<unsigned>(tm.tm_year + 1900),
                               static_cast<unsigned>(tm.tm_mon + 1), static_cast<unsigned>(tm.tm_mday),
                               static_cast<unsigned>(tm.tm_hour), static_cast<unsigned>(tm.tm_min),
                               static_cast<unsigned>(tm.tm_sec)};
    for (size_t i = 0; i < 7; ++i) PutU16(header.data() + 2 * i, fields[i]);

    char text[160];
    // The version is split as version / 100 and version % 100, so 200 prints as V2.00.
    std::snprintf(text, sizeof text, "Achsenparameter V%d.%02d %02d.%02d.%d %02d:%02d:%02d Rev: %02d ", version / 100,
                  version % 100, tm.tm_mday, tm.tm_mon + 1, tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec,
                  kStageFileRevision);
    std::string block;
    const std::vector<uint8_t> def = DefaultStageRecord();
    // Run-length encoding as pairs of byte and count, with runs capped at 254. For example, the
    // bytes 0 0 0 0 'X' 'X' give 00 04 'X' 02.
    for (size_t i = 0; i < def.size();) {
        size_t run = 1;
        while (i + run < def.size() && def[i + run] == def[i] && run < 254) ++run;
        block += static_cast<char>(def[i]);
        block += static_cast<char>(run);
        i += run;
    }
    char length[16];
    // The encoded length follows as four digits between '#' and '*', for example "#0012*" for 12
    // bytes.
    std::snprintf(length, sizeof length, "#%04d*", static_cast<int>(block.size()));
    const std::string whole = std::string(text) + length + block;
    const size_t limit = RecordSize() - kHeaderTextOffset - 10;   // 2024 for V2.00
    // Text that does not fit is refused rather than cut.
    if (whole.size() > limit) {
        QXLOG_ERROR("%s: header text of %zu bytes does not fit", ClassName(), whole.size());
        return Fail(SIF_CANNOT_WRITE);
    }
    std::memcpy(header.data() + kHeaderTextOffset, whole.data(), whole.size());
    header[RecordSize() - 4] = 1;   // files this library makes may be edited
    PutU16(header.data() + RecordSize() - 2, kStageFileRevision);
    return true;
}

// Writes only the image: the header is replaced and the checksum recomputed, but the file is saved
// by a later WriteFile.
bool QXStageInfoFile::SetHeaderInformation() {
    std::vector<uint8_t> header;
    if (!BuildHeaderBlock(header)) return false;
    // An image shorter than one record is first grown to an empty file of header plus checksum.
    if (m_sapStageParameters.size() < RecordSize()) SetRecordCount(0);
    std::memcpy(m_sapStageParameters.data(), header.data(), RecordSize());
    return MakeCRC();
}

bool QXStageInfoFile_V200::SetHeaderInformation_V200() {
    QXLOG_DEBUG("enter SetHeaderInformation_V200");
    return QXStageInfoFile::SetHeaderInformation();
}

} // namespace qx::stages
