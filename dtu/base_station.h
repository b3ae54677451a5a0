// Base-station position report: the serving cell of the module, as a
// 30-byte record, to a position server over TCP or UDP (base_station.cpp).
#pragma once
#include <cstddef>
#include <string>

#include "dtu.h"

namespace kiv::dtu {

inline constexpr size_t kBaseStationRecordSize = 30;
inline constexpr size_t kCellValueMax = 9;  // characters kept of each value

// "lac,ci" (or "sid,bid" when LAC and CI are both empty), each value cut to
// nine characters, NUL-padded to 30 bytes.
void base_station_record(const std::string& lac, const std::string& ci, const std::string& sid,
                         const std::string& bid, char out[kBaseStationRecordSize]);
// The record from the module status package.
void base_station_read_record(char out[kBaseStationRecordSize]);

void* base_station_thread(void* arg);

}  // namespace kiv::dtu
