// Writing a stage type's parameter set into a controller: check it against the controller's
// own parameter list, raise the command level where needed, switch the servo off, write
// every parameter with the method that suits the controller, save or reboot, and restore
// what was changed, also when writing fails.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "commands/client/KELCommands.h"
#include "stages/db/HpaList.h"
#include "stages/db/QXStages3.h"

namespace QX::StageConfigurator {

using DataType = QX::ParameterLib::QXStages3::DataType;
using ControllerParameter = QX::ParameterLib::QXStages3::ControllerParameter;
using ParameterValue = std::variant<int64_t, double, std::string>;

// Library error codes of the flow.
constexpr int kCommandLevelChangeFailed = -1092;
constexpr int kServoOffFailed = -1093;
constexpr int kHpaInconsistent = -10007;
constexpr int kParametersNotSet = -10014;

// A library error code that ends the flow.
class KELErrorExeption : public std::runtime_error {
public:
    explicit KELErrorExeption(int code);
    int Code() const { return m_Code; }

private:
    int m_Code;
};

// One parameter of the stage type as the stage database defines it.
struct StageParameter {
    int64_t pamId = 0;
    std::string name;
    DataType dataType = DataType::Int;
    int64_t cclLevel = 0;
    ParameterValue value;
};

// A text value the command line carries as one argument: not empty, no blank and no control
// character. The command language has no quoting; a blank would start the next argument.
bool IsOneArgument(const std::string& text);

// The access word of command level 1: setting QX_CCL_ACCESS_WORD, else "QTRLEVEL".
std::string CommandLevelAccessWord();

// What the flow needs of the controller; failures report the library error code.
class IControllerWrapperForStageConfiguration {
public:
    virtual ~IControllerWrapperForStageConfiguration() = default;
    virtual bool GetIdentification(std::string& idn) = 0;
    virtual bool GetControllerParameterList(std::vector<ControllerParameter>& list,
                                            std::vector<std::string>& badLines) = 0;
    virtual bool ReadDefaultValues(std::vector<std::string>& lines) = 0;   // HPV?
    virtual bool GetCCL(int& level) = 0;
    virtual bool SetCCL(int level) = 0;
    virtual bool HasServoCommands() = 0;
    virtual bool GetServo(const std::string& axis, bool& on) = 0;
    virtual bool SetServo(const std::string& axis, bool on) = 0;
    virtual bool SetParameterSPA(const std::string& item, int64_t id, const ParameterValue& v) = 0;
    virtual bool SetParameterSEP(const std::string& item, int64_t id, const ParameterValue& v) = 0;
    virtual bool GetParameterSPA(const std::string& item, int64_t id, ParameterValue& v) = 0;
    virtual bool GetParameterSEP(const std::string& item, int64_t id, ParameterValue& v) = 0;
    virtual bool SaveWithWPA(const char* accessCode) = 0;
    virtual bool CallK107PAMUPDATECommand() = 0;
    // Sends RBT; the link loss that follows is expected and leaves no error.
    virtual bool RebootController() = 0;
    // One attempt to open the link again after the reboot: true when it is open.
    virtual bool TryToOpenInterface() = 0;
    virtual int GetError() = 0;
};

class CnControllerWrapperForStageConfiguration : public IControllerWrapperForStageConfiguration {
public:
    // The commands of controller `id` through the library's own exports; reopen opens the
    // link once more after a reboot.
    CnControllerWrapperForStageConfiguration(int id, const std::string& model, std::function<bool()> reopen);
    bool IsValid() const { return m_Commands != nullptr; }
    QX::KelCommands::CKELCommands* Commands() { return m_Commands.get(); }

    bool GetIdentification(std::string& idn) override;
    bool GetControllerParameterList(std::vector<ControllerParameter>& list, std::vector<std::string>& badLines) override;
    bool ReadDefaultValues(std::vector<std::string>& lines) override;
    bool GetCCL(int& level) override;
    bool SetCCL(int level) override;
    bool HasServoCommands() override;
    bool GetServo(const std::string& axis, bool& on) override;
    bool SetServo(const std::string& axis, bool on) override;
    bool SetParameterSPA(const std::string& item, int64_t id, const ParameterValue& v) override;
    bool SetParameterSEP(const std::string& item, int64_t id, const ParameterValue& v) override;
    bool GetParameterSPA(const std::string& item, int64_t id, ParameterValue& v) override;
    bool GetParameterSEP(const std::string& item, int64_t id, ParameterValue& v) override;
    bool SaveWithWPA(const char* accessCode) override;
    bool CallK107PAMUPDATECommand() override;
    bool RebootController() override;
    bool TryToOpenInterface() override;
    int GetError() override;

private:
    QX::KelCommands::CommandLock m_Lock;
    std::shared_ptr<QX::KelCommands::CKELCommands> m_Commands;
    std::function<bool()> m_Reopen;
    int m_CommandLevelError = 0;
};

// Visitors: one parameter value of each kind, the matching command.
class CnVisitor {
public:
    CnVisitor(IControllerWrapperForStageConfiguration& w, std::string item, int64_t id)
        : m_Wrapper(w), m_Item(std::move(item)), m_Id(id) {}
    virtual ~CnVisitor() = default;
    virtual bool Visit(const ParameterValue& v) = 0;

protected:
    IControllerWrapperForStageConfiguration& m_Wrapper;
    std::string m_Item;
    int64_t m_Id;
};
class CnVisitor_SPA : public CnVisitor {
public:
    using CnVisitor::CnVisitor;
    bool Visit(const ParameterValue& v) override { return m_Wrapper.SetParameterSPA(m_Item, m_Id, v); }
};
class CnVisitor_SEP : public CnVisitor {
public:
    using CnVisitor::CnVisitor;
    bool Visit(const ParameterValue& v) override { return m_Wrapper.SetParameterSEP(m_Item, m_Id, v); }
};
// Reading visitors: the kind of the value given selects the query; the value read replaces it.
class CnVisitor_qSPA : public CnVisitor {
public:
    CnVisitor_qSPA(IControllerWrapperForStageConfiguration& w, std::string item, int64_t id, ParameterValue& out)
        : CnVisitor(w, std::move(item), id), m_Out(out) {}
    bool Visit(const ParameterValue& v) override { return (m_Out = v, m_Wrapper.GetParameterSPA(m_Item, m_Id, m_Out)); }

private:
    ParameterValue& m_Out;
};
class CnVisitor_qSEP : public CnVisitor {
public:
    CnVisitor_qSEP(IControllerWrapperForStageConfiguration& w, std::string item, int64_t id, ParameterValue& out)
        : CnVisitor(w, std::move(item), id), m_Out(out) {}
    bool Visit(const ParameterValue& v) override { return (m_Out = v, m_Wrapper.GetParameterSEP(m_Item, m_Id, m_Out)); }

private:
    ParameterValue& m_Out;
};
// The controller data type that holds a value of this kind.
class CnVisitor_GetNormalDatatypes {
public:
    static DataType Of(const ParameterValue& v);
};

// Compares the stage database's definitions with the controller's (name, data type, command
// level), one report block per disagreement.
class CnParameterChecker {
public:
    struct Result {
        bool write = true;   // false: the parameter is not written
        bool found = true;   // the controller has the parameter
        int level = 0;       // command level needed to change it
    };
    CnParameterChecker(const std::vector<ControllerParameter>& controller, const std::vector<std::string>& badLines);
    Result ConfigurateItem(const StageParameter& p);
    const std::string& Report() const { return m_Report; }
    bool HasTypeInconsistency() const { return m_TypeInconsistency; }

private:
    void Block(int64_t id, const char* prefix, const std::string& hpa, const std::string& db, const char* kind);
    std::vector<ControllerParameter> m_Controller;
    std::string m_Report;
    bool m_TypeInconsistency = false;
};

// Current values through "SPA?" (all of them, as text).
class CnControllerParameterInfoVia_qSPA {
public:
    explicit CnControllerParameterInfoVia_qSPA(QX::KelCommands::CKELCommands& commands) : m_Commands(commands) {}
    bool ReadSPAComplete(std::vector<std::string>& lines);

private:
    QX::KelCommands::CKELCommands& m_Commands;
};

// Switches the servo of the axes off and back to what it was.
class CnHandleServoState {
public:
    explicit CnHandleServoState(IControllerWrapperForStageConfiguration& w) : m_Wrapper(w) {}
    bool CheckIfControllerHasSVO();
    void SwitchOff(const std::vector<std::string>& axes);   // throws KELErrorExeption(-1093)
    bool Restore();

private:
    IControllerWrapperForStageConfiguration& m_Wrapper;
    std::vector<std::pair<std::string, bool>> m_Saved;
};

// Opens the link again after a reboot: up to 11 attempts, 400 ms apart.
class CnReconnectControllerAfterReboot {
public:
    static constexpr int kAttempts = 11;
    static constexpr std::chrono::milliseconds kInterval{400};
    explicit CnReconnectControllerAfterReboot(IControllerWrapperForStageConfiguration& w) : m_Wrapper(w) {}
    void TryToOpenInterface();   // throws KELErrorExeption(-1) when no attempt succeeds

private:
    IControllerWrapperForStageConfiguration& m_Wrapper;
};

// A setting strategy: the write command and what follows the writes.
class InStageDefinitionCharacteristics {
public:
    virtual ~InStageDefinitionCharacteristics() = default;
    virtual const char* Name() const = 0;
    virtual bool UsesSEP() const { return false; }
    virtual const char* SaveAccessCode() const { return nullptr; }   // WPA after the writes
    virtual bool Reboots() const { return false; }
};
class CnSetParameterViaSPA : public InStageDefinitionCharacteristics {
public:
    const char* Name() const override { return "CnSetParameterViaSPA"; }
};
class CnSetParameterViaSEPWithReboot : public InStageDefinitionCharacteristics {
public:
    const char* Name() const override { return "CnSetParameterViaSEPWithReboot"; }
    bool UsesSEP() const override { return true; }
    bool Reboots() const override { return true; }
};
class CnSetParameterViaSEPWithoutReboot : public InStageDefinitionCharacteristics {
public:
    const char* Name() const override { return "CnSetParameterViaSEPWithoutReboot"; }
    bool UsesSEP() const override { return true; }
};
class CnSetParameterViaSPAAndSaveWithWPA587 : public InStageDefinitionCharacteristics {
public:
    const char* Name() const override { return "CnSetParameterViaSPAAndSaveWithWPA587"; }
    const char* SaveAccessCode() const override { return "587"; }
};
class CnSetParameterViaSPAAndSaveWithWPA347 : public InStageDefinitionCharacteristics {
public:
    const char* Name() const override { return "CnSetParameterViaSPAAndSaveWithWPA347"; }
    const char* SaveAccessCode() const override { return "347"; }
};

// What a write leaves for the caller's report.
struct ConfigurationReport {
    std::vector<std::string> notInController;   // stored parameters the controller does not have
    std::vector<std::string> notInDatabase;     // controller parameters the stage type does not set
    std::vector<std::string> notSet;            // writes that failed, with the error
    // After a refused non-volatile write: the values already changed that were written back,
    // and those that could not be (with the error).
    std::vector<std::string> restored;
    std::vector<std::string> notRestored;
    std::string checker;                        // the checker's blocks
};

enum class Strategy { SEPWithReboot, SEPWithoutReboot, SPA, SPAAndSaveWithWPA587, SPAAndSaveWithWPA347 };
// The strategy that stores a configuration of this model in non-volatile memory.
Strategy SavingStrategyOfModel(const std::string& model);
bool ModelNeedsPamUpdate(const std::string& model);

class CnStageConfigurator {
public:
    CnStageConfigurator(IControllerWrapperForStageConfiguration& wrapper, std::unique_ptr<InStageDefinitionCharacteristics> s,
                        bool pamUpdate = false);
    // Writes the set to every axis; returns 0 or the library error code. The report collects
    // the checker's blocks and the parameters that could not be set.
    int Configure(const std::vector<std::string>& axes, const std::vector<StageParameter>& set,
                  ConfigurationReport& report);

    static std::unique_ptr<InStageDefinitionCharacteristics> Make(Strategy s);

private:
    void InitialHandleCLL(int neededLevel);
    bool FinalHandleCLL();
    void WriteAll(const std::vector<std::string>& axes, const std::vector<const StageParameter*>& set,
                  ConfigurationReport& report);
    void RestoreNonVolatile(const std::vector<std::string>& axes, const std::vector<const StageParameter*>& set,
                            const std::vector<ParameterValue>& previous, size_t written, ConfigurationReport& report);
    void Epilogue();

    IControllerWrapperForStageConfiguration& m_Wrapper;
    std::unique_ptr<InStageDefinitionCharacteristics> m_Strategy;
    bool m_PamUpdate;
    int m_InitialLevelOfCCL = -1;
    bool m_LevelChanged = false;
};

// Entry point: prepares a configurator for one controller.
class CnStageConfiguratorAgent {
public:
    explicit CnStageConfiguratorAgent(IControllerWrapperForStageConfiguration& wrapper) : m_Wrapper(wrapper) {}
    // Reads the identification: controller type and firmware version.
    bool Init();
    const std::string& Identification() const { return m_Idn; }
    int Configure(Strategy s, bool pamUpdate, const std::vector<std::string>& axes,
                  const std::vector<StageParameter>& set, ConfigurationReport& report);

private:
    IControllerWrapperForStageConfiguration& m_Wrapper;
    std::string m_Idn;
};

} // namespace QX::StageConfigurator
