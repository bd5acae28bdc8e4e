#pragma once

class CTargetConfig;

// The two settings dialogs of the current target ("Advanced ..." and "Security ..."); each runs modally
// and answers true when it ended with OK.
class ITargetSettingsDialogs {
public:
    virtual ~ITargetSettingsDialogs() = default;
    virtual bool RunAdvanced(CTargetConfig& target, bool burnOtpChecked) = 0;
    virtual bool RunSecurity(CTargetConfig& target) = 0;
};
