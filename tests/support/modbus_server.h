#pragma once

#include <atomic>
#include <thread>

// libmodbus serving 26 holding registers (13 big-endian floats) as slave 1 on the master side of a pty.
// An independent implementation, so our frames are judged by code we did not write.
class ModbusServer {
public:
    ModbusServer(int master_fd, const float (&values)[13]);
    ~ModbusServer();
    ModbusServer(const ModbusServer &) = delete;
    ModbusServer &operator=(const ModbusServer &) = delete;

    int requests_served() const { return served_.load(); }

private:
    void serve();

    void *ctx_ = nullptr; // modbus_t
    void *map_ = nullptr; // modbus_mapping_t
    std::atomic<bool> stop_{false};
    std::atomic<int> served_{0};
    std::thread thread_;
};
