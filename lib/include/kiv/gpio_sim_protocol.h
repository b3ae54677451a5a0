// Wire protocol of the simulated GPIO device (sim/gpio_sim).
//
// The device is a listening AF_UNIX SOCK_SEQPACKET socket at /dev/gpio. A
// client opens it in two steps:
//
//   1. connect a SOCK_SEQPACKET socket: the request channel;
//   2. create a SOCK_SEQPACKET socket pair and send one end with the
//      GPIO_SIM_OP_HELLO request (SCM_RIGHTS): the level stream. The other
//      end is the descriptor the client hands out.
//
// Every request is one GpioSimRequest record answered by exactly one
// GpioSimResponse record on the request channel. The level stream carries
// only unsolicited records of GPIO_SIM_LEVELS_SIZE bytes, one per level
// change of a line the client registered (with interrupts enabled): the
// levels of lines 22, 24 and 28, 1 meaning high. Replies and notifications
// therefore never share a channel.
//
// Request numbers below 0x1000 are the driver's own (kiv/gpio.h) with the
// driver's argument: a mask for direction requests, the word for write
// requests, the line and pid for GPIO_REQ_REG_IRQ. A read request answers the
// bank word in value.
#pragma once
#include <cstddef>
#include <cstdint>

namespace kiv {

inline constexpr uint32_t GPIO_SIM_MAGIC = 0x4B475031;  // "KGP1"

enum GpioSimOp : uint32_t {
  GPIO_SIM_OP_HELLO = 0x1000,   // carries the level-stream end; pid in pid
  GPIO_SIM_OP_LEVELS = 0x1001,  // answers the three levels in levels[]
};

struct GpioSimRequest {
  uint32_t magic;  // GPIO_SIM_MAGIC
  uint32_t op;     // driver request number or GpioSimOp
  uint32_t arg;    // mask or word
  int32_t line;    // GPIO_REQ_REG_IRQ
  int32_t pid;     // GPIO_REQ_REG_IRQ, GPIO_SIM_OP_HELLO
};
static_assert(sizeof(GpioSimRequest) == 20);
static_assert(offsetof(GpioSimRequest, op) == 4);
static_assert(offsetof(GpioSimRequest, arg) == 8);
static_assert(offsetof(GpioSimRequest, line) == 12);
static_assert(offsetof(GpioSimRequest, pid) == 16);

struct GpioSimResponse {
  uint32_t magic;     // GPIO_SIM_MAGIC
  int32_t status;     // 0, or a negative errno value
  uint32_t value;     // the bank word of a read request
  uint8_t levels[4];  // GPIO_SIM_OP_LEVELS: lines 22, 24, 28; last byte 0
};
static_assert(sizeof(GpioSimResponse) == 16);
static_assert(offsetof(GpioSimResponse, status) == 4);
static_assert(offsetof(GpioSimResponse, value) == 8);
static_assert(offsetof(GpioSimResponse, levels) == 12);

inline constexpr size_t GPIO_SIM_LEVELS_SIZE = 3;

}  // namespace kiv
