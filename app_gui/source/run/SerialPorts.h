#pragma once

// The serial ports as the run needs them.
class ISerialPorts {
public:
    virtual ~ISerialPorts() = default;
    // Reads the serial-port map again; the number of ports present.
    virtual int RefreshComPortList() = 0;
    // After a refresh: the port is in the map.
    virtual bool IsPortPresent(int port) = 0;
    // Gives each of the run's serial slots its chosen port and binds the serial link library.
    virtual void ConfigureUartSlots(int maxDevices) = 0;
};
