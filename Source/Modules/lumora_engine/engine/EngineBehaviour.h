#pragma once

namespace lumora::engine
{
/** Answers the engine's questions about how it should start. One per Engine,
    owned by it. The program derives its own to keep the engine away from audio
    hardware in runs without a display or in batch runs. */
class EngineBehaviour
{
public:
    virtual ~EngineBehaviour();

    /** Whether the engine initialises its device manager while it starts. */
    virtual bool autoInitialiseDeviceManager();

    /** Whether that initialisation opens audio inputs (512 channels) or none. */
    virtual bool shouldOpenAudioInputByDefault();

    /** Asked once, before the device manager is built: whether it may own a
        hardware audio-device manager at all. */
    virtual bool allowDeviceManagerHardwareAccess() const;
};
} // namespace lumora::engine
