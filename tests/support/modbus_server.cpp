#include "tests/support/modbus_server.h"

#include <modbus.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <stdexcept>

ModbusServer::ModbusServer(int master_fd, const float (&values)[13])
{
    // The device name is never opened: the context is pointed at the pty master instead.
    modbus_t *ctx = modbus_new_rtu("/dev/null", 9600, 'N', 8, 1);
    if (!ctx)
        throw std::runtime_error("modbus_new_rtu failed");
    modbus_set_slave(ctx, 1);
    modbus_set_socket(ctx, master_fd);
    // Wake up now and then to see whether the test is over.
    modbus_set_indication_timeout(ctx, 0, 100000);
    modbus_mapping_t *map = modbus_mapping_new(0, 0, 26, 0);
    // Register 2k carries the high half (sign, exponent, top of the mantissa). Not modbus_set_float_abcd:
    // in the libmodbus of Debian 12 it swaps the bytes of each register on little-endian machines.
    for (int k = 0; k < 13; ++k) {
        std::uint32_t bits;
        std::memcpy(&bits, &values[k], sizeof bits);
        map->tab_registers[2 * k] = std::uint16_t(bits >> 16);
        map->tab_registers[2 * k + 1] = std::uint16_t(bits & 0xFFFF);
    }
    ctx_ = ctx;
    map_ = map;
    thread_ = std::thread([this] { serve(); });
}

ModbusServer::~ModbusServer()
{
    stop_ = true;
    thread_.join();
    auto *ctx = static_cast<modbus_t *>(ctx_);
    modbus_set_socket(ctx, -1); // the pty belongs to the fixture
    modbus_free(ctx);
    modbus_mapping_free(static_cast<modbus_mapping_t *>(map_));
}

void ModbusServer::serve()
{
    auto *ctx = static_cast<modbus_t *>(ctx_);
    auto *map = static_cast<modbus_mapping_t *>(map_);
    uint8_t query[MODBUS_RTU_MAX_ADU_LENGTH];
    while (!stop_) {
        const int n = modbus_receive(ctx, query);
        if (n > 0) {
            modbus_reply(ctx, query, n, map);
            ++served_;
        } else if (n < 0 && errno != ETIMEDOUT) {
            // EIO until the program opens its end of the line.
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
}
