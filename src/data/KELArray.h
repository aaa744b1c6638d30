// Bulk data in the array text format: a header of '#' lines (type, dimensions,
// separator, sample time, per-dimension names, units and ranges) followed by numbers.
//
// The reader treats its input as hostile: counts are bounded, no allocation is
// sized from the header beyond kMaxReserveValues, and every failure ends in the
// flags and error texts, never in a crash. One array holds at most kMaxArrayValues
// values (64 Mi doubles, 512 MiB) and at most kMaxArrayDim dimensions; a header
// asking for more is refused with an error text.
//
// Numbers are read with either '.' or ',' as decimal mark and written with '.'
// in every locale.
#pragma once
#include <cstdint>
#include <exception>
#include <iosfwd>
#include <map>
#include <string>
#include <vector>

inline constexpr int kMaxArrayValues = 64 * 1024 * 1024;
inline constexpr int kMaxArrayDim = 65536;
// Upper bound of what the reader reserves ahead of the values actually arriving.
inline constexpr int kMaxReserveValues = 1024 * 1024;

// Thrown by the headerless shape scan on a non-numeric field, and by callers that
// need a particular shape. Constructing one logs it at warning priority.
class EKELArrayException : public std::exception {
public:
    EKELArrayException(int code, std::string message);
    int GetCode() const noexcept { return m_nCode; }
    const std::string& GetMessage() const noexcept { return m_Message; }
    const char* what() const noexcept override { return m_Message.c_str(); }

private:
    int m_nCode;
    std::string m_Message;
};

struct DimensionRecord {
    double m_dStart = 0.0;
    double m_dEnd = 0.0;
    double m_dDelta = 0.0;
    int32_t m_nCount = 0;
    std::string m_Name;
    std::string m_TransUnit;
    std::string m_DispUnit;
    int32_t m_nRatioNom = 1;
    int32_t m_nRatioDenom = 1;
    bool m_bHasEnd = false;
    bool m_bHasDelta = false;

    bool operator==(const DimensionRecord&) const = default;
};

class CKELArrayHeader {
public:
    enum { TYPE_UNKNOWN = -1, TYPE_GRID = 0, TYPE_TABLE = 1 };

    CKELArrayHeader();
    CKELArrayHeader(int dim, int type);
    virtual ~CKELArrayHeader() = default;
    CKELArrayHeader(const CKELArrayHeader&) = default;
    CKELArrayHeader& operator=(const CKELArrayHeader&) = default;

    int GetType() const { return m_nType; }
    void SetType(int type) { m_nType = type; }
    int GetDim() const { return m_nDim; }
    // Removes every record, then adds n default records (n < 0 counts as 0). False when
    // the dimensions would exceed kMaxArrayDim (nothing is added then).
    bool SetDim(int n);
    // Appends n default records; false (nothing added) beyond kMaxArrayDim.
    bool AddDim(int n);
    void RemoveLastDim();
    // Sets the count of every record to one value.
    void SetAllCounts(int count);
    char GetSeparator() const { return m_cSeparator; }
    void SetSeparator(char separator) { m_cSeparator = separator; }
    double GetSampleTime() const { return m_dSampleTime; }
    void SetSampleTime(double t) { m_dSampleTime = t; }
    int GetVersion() const { return m_nVersion; }
    void SetVersion(int version) { m_nVersion = version; }
    const std::string& GetRemark() const { return m_Remark; }
    void SetRemark(const std::string& remark) { m_Remark = remark; }
    const std::string& GetErrorMsg() const { return m_ErrorMsg; }
    void SetErrorMsg(const std::string& text);
    bool GetAnswerStyle() const { return m_bAnswerStyle; }
    void SetAnswerStyle(bool on) { m_bAnswerStyle = on; }
    bool IsLoadOK() const { return m_bLoadOK; }
    bool IsHeaderFound() const { return m_bHeaderFound; }

    // nullptr (and a log line) for an index outside 0 .. dim-1.
    DimensionRecord* GetDimData(int index);
    const DimensionRecord* GetDimData(int index) const;

    // Number of values the header describes; -1 when the type has no size, dim is 0,
    // or the size overflows or exceeds kMaxArrayValues.
    int GetDataSize() const;
    bool CheckHeader();

    // Shape guessing for data without a header: scan the lines ahead (the stream is put
    // back afterwards) and fix dim and counts. CountColumns throws EKELArrayException on
    // a field that cannot be a number.
    bool GuessTableDataFormat(std::istream& is);
    bool GuessGridDataFormat(std::istream& is);
    struct DataScan {
        int rows = 0;
        int cols = 0;
        int64_t total = 0;
        bool rectangular = true;
    };
    bool ScanDataLines(std::istream& is, DataScan& scan);
    int CountColumns(const std::string& line) const;

    // The decimal mark of the C run-time at the last header construction ('.' or ',').
    static char RuntimeDecimalMark();

    // Compares what the text form carries (not flags, error text or answer_style).
    bool operator==(const CKELArrayHeader& other) const;

private:
    friend std::istream& operator>>(std::istream& is, CKELArrayHeader& header);
    bool ApplyKeys(const std::map<std::string, std::string>& keys);
    bool CheckLimit(int64_t total);
    bool ScanForGuess(std::istream& is, DataScan& scan);
    void SetSizeError(int64_t total, int64_t size);

    std::vector<DimensionRecord> m_DimData;
    std::string m_ErrorMsg;
    std::string m_Remark;
    char m_cSeparator = '\t';
    int32_t m_nDim = 0;
    double m_dSampleTime = 0.0;
    int32_t m_nVersion = 1;
    bool m_bLoadOK = true;
    bool m_bHeaderFound = false;
    bool m_bAnswerStyle = false;
    int32_t m_nType = TYPE_UNKNOWN;
};

class CKELArray {
public:
    CKELArray() = default;
    CKELArray(int dim, int type);
    explicit CKELArray(const CKELArrayHeader& header);
    // Reads the text with the reader below (may throw EKELArrayException like it).
    explicit CKELArray(const std::string& text);
    virtual ~CKELArray() = default;
    CKELArray(const CKELArray&) = default;
    CKELArray& operator=(const CKELArray&) = default;

    virtual bool CheckArray();
    // Row index of the largest value of a table column; -1 when there is none.
    virtual int GetMaxIndexInColumn(int column);

    CKELArrayHeader& GetHeader() { return m_Header; }
    const CKELArrayHeader& GetHeader() const { return m_Header; }
    // After a read, holds exactly the values read (m_nDataRead of them).
    std::vector<double>& GetValues() { return m_Values; }
    const std::vector<double>& GetValues() const { return m_Values; }
    bool GetColumn(int column, std::vector<double>& out) const;
    int GetNDataRead() const { return m_nDataRead; }
    bool IsLoadOK() const { return m_bLoadOK; }
    bool IsDataMissing() const { return m_bDataMissing; }
    const std::string& GetErrorMsg() const { return m_ErrorMsg; }
    void SetErrorMsg(const std::string& text);

    // Table editing; every operation refuses (false) an array whose type is not 1.
    bool TableResize(int rows, int columns);
    bool AppendTableRow();
    // Appends a row; the columns beyond count are 0.0 (a table without columns gets count).
    bool AppendTableRow(const double* values, int count);
    // Writes values into the first count columns of the row; the other columns keep
    // their values. Refused when count exceeds the column count.
    bool SetTableDataRow(int row, const double* values, int count);
    bool DeleteTableRows(int first, int count);

private:
    friend std::istream& operator>>(std::istream& is, CKELArray& array);
    int TableRows() const;
    bool ReadValues(std::istream& is, int n);

    CKELArrayHeader m_Header;
    std::vector<double> m_Values;
    int32_t m_nDataRead = 0;
    std::string m_ErrorMsg;
    bool m_bDataMissing = false;
    bool m_bLoadOK = false;
};

std::istream& operator>>(std::istream& is, CKELArrayHeader& header);
std::ostream& operator<<(std::ostream& os, const CKELArrayHeader& header);
std::istream& operator>>(std::istream& is, CKELArray& array);
std::ostream& operator<<(std::ostream& os, const CKELArray& array);

// For the command layer: reads a one-dimensional array from text into values. On
// failure returns false with "could not create valid array from string",
// "array has DIM != 1", "GetData failed" or the reader's exception text in failure.
bool ParseOneDimKelArray(const std::string& text, std::vector<double>& values, std::string& failure);

// Writes the array in its text form to the library log at this priority, one log line per
// text line after a first line naming the dump; false (nothing written) when the priority
// does not pass.
bool LogKELArray(int priority, const CKELArray& array);
