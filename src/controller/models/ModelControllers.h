// Model classes: the generic controller with the few operations a controller family does
// differently. Every class keeps the generic virtual interface, so every export works with
// every model.
#pragma once
#include <string>
#include <vector>

#include "controller/QxGKel2Controller.h"
#include "controller/models/StageInfoFileController.h"

#define QX_MODEL_CTOR(Class, Base)                                                      \
    Class(std::shared_ptr<CInterface> iface, int deviceNumber, std::shared_ptr<ControllerLock> lockA = nullptr, \
          std::shared_ptr<ControllerLock> lockB = nullptr)                              \
        : Base(iface, deviceNumber, std::move(lockA), std::move(lockB))

// A model that changes nothing of its base but its name.
#define QX_NAMED_MODEL(Class, Base, Name)                                                  \
    class Class : public Base {                                                            \
    public:                                                                                \
        QX_MODEL_CTOR(Class, Base) {}                                                      \
        const char* ClassName() const override { return Name; }                            \
    };

// ---------------------------------------------------------------- DSP family

// Stage assignment of this family is done by the library from its stage files ("CST",
// "VST?", "HLP?"), also when the command comes through the raw interface.
class QX_TI_DSP_KEL2_Controller : public CnStageInfoFileController {
public:
    QX_TI_DSP_KEL2_Controller(std::shared_ptr<CInterface> iface, int deviceNumber,
                              std::shared_ptr<ControllerLock> lockA = nullptr,
                              std::shared_ptr<ControllerLock> lockB = nullptr,
                              const char* modelName = "UNKNOWN");
    const char* ClassName() const override { return "QX_TI_DSP_KEL2_Controller"; }
    const char* StageDatabaseModelName() const override { return m_ModelName; }

protected:
    bool OfferRawQuery(const std::string& command, bool& result) override;
    const char* StageLogLabel() const override { return "QX_TI_DSP_KEL2_Controller"; }

private:
    const char* m_ModelName;
};

#define QX_DSP_MODEL(Class, Name, Model)                                                   \
    class Class : public QX_TI_DSP_KEL2_Controller {                                       \
    public:                                                                                \
        Class(std::shared_ptr<CInterface> iface, int deviceNumber, std::shared_ptr<ControllerLock> lockA = nullptr, \
              std::shared_ptr<ControllerLock> lockB = nullptr)                             \
            : QX_TI_DSP_KEL2_Controller(iface, deviceNumber, std::move(lockA), std::move(lockB), Model) {} \
        const char* ClassName() const override { return Name; }                            \
    };

QX_DSP_MODEL(CK102_KEL2_Controller, "CK102_KEL2_Controller", "K-102")
QX_DSP_MODEL(CK105_KEL2_Controller, "CK105_KEL2_Controller", "K-105")
QX_DSP_MODEL(CK212_KEL2_Controller, "CK212_KEL2_Controller", "K-212")
QX_DSP_MODEL(CK214_KEL2_Controller, "CK214_KEL2_Controller", "K-214")
QX_DSP_MODEL(CnK216_KEL2_Controller, "CnK216_KEL2_Controller", "K-216.3QTU")

class CK103_KEL2_Controller : public QX_TI_DSP_KEL2_Controller {
public:
    CK103_KEL2_Controller(std::shared_ptr<CInterface> iface, int deviceNumber,
                          std::shared_ptr<ControllerLock> lockA = nullptr,
                          std::shared_ptr<ControllerLock> lockB = nullptr)
        : QX_TI_DSP_KEL2_Controller(iface, deviceNumber, std::move(lockA), std::move(lockB), "K-103") {}
    const char* ClassName() const override { return "CK103_KEL2_Controller"; }
    // Firmware version from the "*IDN?" answer (the text after its last comma).
    bool QueryFirmwareVersion(double* version);
};

class CK104_KEL2_Controller : public QX_TI_DSP_KEL2_Controller {
public:
    CK104_KEL2_Controller(std::shared_ptr<CInterface> iface, int deviceNumber,
                          std::shared_ptr<ControllerLock> lockA = nullptr,
                          std::shared_ptr<ControllerLock> lockB = nullptr,
                          const char* modelName = "K-104")
        : QX_TI_DSP_KEL2_Controller(iface, deviceNumber, std::move(lockA), std::move(lockB), modelName) {}
    const char* ClassName() const override { return "CK104_KEL2_Controller"; }

protected:
    const char* MaxAxesLogLabel() const override { return "CK104_KEL2_Controller"; }
};

class CnK108x_KEL2_Controller : public CK104_KEL2_Controller {
public:
    CnK108x_KEL2_Controller(std::shared_ptr<CInterface> iface, int deviceNumber,
                            std::shared_ptr<ControllerLock> lockA = nullptr,
                            std::shared_ptr<ControllerLock> lockB = nullptr)
        : CK104_KEL2_Controller(iface, deviceNumber, std::move(lockA), std::move(lockB), "K-108") {}
    const char* ClassName() const override { return "CnK108x_KEL2_Controller"; }
};

// Models that answer "VST?" from their own list of connectable stages.
#define QX_OWN_VST_MODEL(Class, Name, Model)                                               \
    class Class : public QX_TI_DSP_KEL2_Controller {                                       \
    public:                                                                                \
        Class(std::shared_ptr<CInterface> iface, int deviceNumber, std::shared_ptr<ControllerLock> lockA = nullptr, \
              std::shared_ptr<ControllerLock> lockB = nullptr)                             \
            : QX_TI_DSP_KEL2_Controller(iface, deviceNumber, std::move(lockA), std::move(lockB), Model) {} \
        const char* ClassName() const override { return Name; }                            \
                                                                                           \
    protected:                                                                             \
        bool KELCommands_qVST(std::string& stages) override;                               \
    };

QX_OWN_VST_MODEL(CnK107_KEL2_Controller, "CnK107_KEL2_Controller", "K-107")
QX_OWN_VST_MODEL(CnK215KEL2Controller, "CnK215KEL2Controller", "K-215")

// ---------------------------------------------------------------- modular firmware

class CQX_KEL2_ModFirmware : public CQxGKel2Controller {
public:
    CQX_KEL2_ModFirmware(std::shared_ptr<CInterface> iface, int deviceNumber,
                         std::shared_ptr<ControllerLock> lockA = nullptr,
                         std::shared_ptr<ControllerLock> lockB = nullptr);
    const char* ClassName() const override { return "CQX_KEL2_ModFirmware"; }
};

#define QX_MODFW_MODEL(Class, Name) QX_NAMED_MODEL(Class, CQX_KEL2_ModFirmware, Name)

QX_MODFW_MODEL(CK204Kel2Controller_0_000, "CK204Kel2Controller_0_000")
QX_MODFW_MODEL(CK206Kel2Controller_0_000, "CK206Kel2Controller_0_000")
QX_MODFW_MODEL(CK207Kel2Controller_0_000, "CK207Kel2Controller_0_000")
QX_MODFW_MODEL(CK208Kel2Controller_0_000, "CK208Kel2Controller_0_000")

namespace QX::QX_KEL2_DLL {
QX_MODFW_MODEL(CnK209Kel2Controller, "QX::QX_KEL2_DLL::CnK209Kel2Controller")
}

// Writing parameters to non-volatile memory takes long: its error query waits up to 50 s.
class CK205Kel2Controller_0_000 : public CQX_KEL2_ModFirmware {
public:
    QX_MODEL_CTOR(CK205Kel2Controller_0_000, CQX_KEL2_ModFirmware) {}
    const char* ClassName() const override { return "CK205Kel2Controller_0_000"; }
    bool WPA(KEL_OP_PW_ITEM_PAR) override;
};

// ---------------------------------------------------------------- direct models

#define QX_PLAIN_MODEL(Class, Name) QX_NAMED_MODEL(Class, CQxGKel2Controller, Name)

QX_PLAIN_MODEL(CK213_KEL2_Controller, "CK213_KEL2_Controller")
QX_PLAIN_MODEL(CnK106_KEL2_Controller, "CnK106_KEL2_Controller")
QX_PLAIN_MODEL(CnK211_KEL2_Controller, "CnK211_KEL2_Controller")
QX_PLAIN_MODEL(CK210Kel2Controller_2_032, "CK210Kel2Controller_2_032")
QX_PLAIN_MODEL(CK210Kel2Controller_2_11, "CK210Kel2Controller_2_11")

QX_NAMED_MODEL(CK210Kel2Controller_2_032__101, CK210Kel2Controller_2_032, "CK210Kel2Controller_2_032__101")

class CK101_KEL2_Controller : public CQxGKel2Controller {
public:
    CK101_KEL2_Controller(std::shared_ptr<CInterface> iface, int deviceNumber,
                          std::shared_ptr<ControllerLock> lockA = nullptr,
                          std::shared_ptr<ControllerLock> lockB = nullptr);
    const char* ClassName() const override { return "CK101_KEL2_Controller"; }
};

// Step and impulse responses are answered by the controller only when they end, so no
// "ERR?" follows them.
class CK203Kel2Controller_0_000 : public CQxGKel2Controller {
public:
    CK203Kel2Controller_0_000(std::shared_ptr<CInterface> iface, int deviceNumber,
                              std::shared_ptr<ControllerLock> lockA = nullptr,
                              std::shared_ptr<ControllerLock> lockB = nullptr);
    const char* ClassName() const override { return "CK203Kel2Controller_0_000"; }
    bool STE(KEL_OP_AXES_DBL) override;
    bool IMP(KEL_OP_AXES_DBL) override;
    // The error query gets 15 s; on RS-232 a waiting query waits 15 s as well.
    bool FinishCommand(int ignoredCode, bool failed, int waitMs, int timeoutMs) override;
};

// Macro starts, macro state and step/impulse responses run without the error query.
#define QX_NO_FINISH_MODEL(Class, Name)                                                    \
    class Class : public CQxGKel2Controller {                                              \
    public:                                                                                \
        QX_MODEL_CTOR(Class, CQxGKel2Controller) {}                                        \
        const char* ClassName() const override { return Name; }                            \
        bool STE(KEL_OP_AXES_DBL) override;                                                \
        bool IMP(KEL_OP_AXES_DBL) override;                                                \
        bool IsRunningMacro(int* running) override;                                        \
        bool MAC_START(KEL_OP_STR) override;                                               \
        bool MAC_NSTART(const std::string& line) override;                                 \
    };

QX_NO_FINISH_MODEL(CK201Kel2Controller_0_000, "CK201Kel2Controller_0_000")
QX_NO_FINISH_MODEL(CK202Kel2Controller_0_000, "CK202Kel2Controller_0_000")

// ---------------------------------------------------------------- hexapod

// Stage assignment of the hexapod is served from the stage database: "CST" looks the stage
// names up among the systems stored for the controller and writes them through the stage
// configurator (saved the way the model saves); "VST?" lists those systems. Without a
// database that knows the controller, both fall back to the controller's own commands
// ("CST" followed by a save, "VST?").
class CHexapodKel2Controller_0_000 : public CQxGKel2Controller {
public:
    QX_MODEL_CTOR(CHexapodKel2Controller_0_000, CQxGKel2Controller) {}
    const char* ClassName() const override { return "CHexapodKel2Controller_0_000"; }
    bool CST(const char* first, const char* second) override;
    bool qVST(char* buffer, int size) override;
    // The hexapod models share one class: the database knows each by its identification.
    std::string StageDatabaseType(const std::string& identification) const override;

protected:
    virtual bool DataBaseNotAvailableRunCST(const char* first, const char* second);
    virtual bool DataBaseNotAvailableRunqVST(char* buffer, int size);

private:
    // True when the stage database holds the controller; `idn` gets its identification.
    // `failed`: the error is set (the identification could not be read, or a stage database
    // is there but cannot be opened); else false means: no database or no entry, fall back.
    bool ServedByDatabase(std::string& idn, bool& failed);
};

#undef QX_DSP_MODEL
#undef QX_MODFW_MODEL
#undef QX_PLAIN_MODEL
#undef QX_NAMED_MODEL
#undef QX_OWN_VST_MODEL
#undef QX_NO_FINISH_MODEL
