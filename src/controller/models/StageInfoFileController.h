// A controller whose stage assignment the library does itself from the stage files: "CST"
// writes the stage's parameters through "SPA", "VST?" lists the stages of the files, and the
// help text names both. The raw command path is served the same way.
#pragma once
#include <string>
#include <vector>

#include "controller/QxGKel2Controller.h"

class CnStageInfoFileController : public CQxGKel2Controller {
public:
    CnStageInfoFileController(std::shared_ptr<CInterface> iface, int deviceNumber, std::shared_ptr<ControllerLock> lockA = nullptr,
                              std::shared_ptr<ControllerLock> lockB = nullptr);
    ~CnStageInfoFileController() override;
    const char* ClassName() const override { return "CnStageInfoFileController"; }

    bool qHLP(std::string& text) override;
    bool CST(const char* first, const char* second) override;
    bool qVST(char* buffer, int size) override;
    bool AddStage(const char* stageFile) override;
    bool RemoveStage(const char* stageName) override;

    // User stage file of a version (0: stem of the single stage files, 100, 200), with the
    // stage directory in front; "" for other versions.
    static std::string GetUserStageFileName(int version);
    // True for a raw line that this class serves itself ("CST ...", "VST?", "HLP?").
    static bool IsStageCommand(const std::string& raw);
    // The help text with the lines of the library's own commands inserted.
    static std::string ExtendHelpText(const std::string& help);
    // Number of axes the controller has ("SAI? ALL"), asked once; 0 when it cannot be told.
    int GetMaxNrAxesForCST();

protected:
    bool OfferRawCommand(const std::string& command, bool& result) override;
    bool OfferRawQuery(const std::string& command, bool& result) override;
    bool StageVersionLines(std::vector<std::string>& lines) override;
    virtual bool KELCommands_CST(const std::string& axesAndStages);
    virtual bool KELCommands_qVST(std::string& stages);
    // Names the class in the stage-assignment log lines.
    virtual const char* StageLogLabel() const { return "CnStageInfoFileController"; }
    virtual const char* MaxAxesLogLabel() const { return StageLogLabel(); }
    // Model whose stages may be assigned ("" = every stage of the files).
    std::string StageModelFilter() const;

private:
    int m_NrAxes = -1;
};
