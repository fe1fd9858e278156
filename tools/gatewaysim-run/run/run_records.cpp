#include "tools/gatewaysim-run/run/run_records.h"

#include "tools/gatewaysim-run/records/line_events.h"

void AddRunRecords(Recorder& recorder, const RunOptions& options, const RunOutputs& outputs) {
  if (outputs.wire.Valid()) {
    AddRecord(
        recorder, SinkForm::kWire, outputs.wire.Get(),
        options.wire == "-" ? "the wire log on standard error" : "the wire log " + options.wire);
  }
  if (outputs.pcap.Valid()) {
    AddRecord(recorder, SinkForm::kCapture, outputs.pcap.Get(), "the capture " + options.pcap);
  }
  if (outputs.events.Valid()) {
    AddRecord(recorder, SinkForm::kEvents, outputs.events.Get(),
              "the event record " + options.events);
  }
}

RelayDeliver RecordedDelivery(Recorder& recorder) {
  if (!RecorderOn(recorder)) return {};
  // The relay's second end is the host's.
  return [&recorder](int from, int to, const unsigned char* data, std::size_t size) {
    return DeliverAndRecord(recorder, SentFrom(from), to, data, size);
  };
}

bool StartRunRecords(Recorder& recorder, const RunOptions& options, const NullModem& modem,
                     std::string& error) {
  const std::string host = options.link.empty() ? modem.hostEnd : options.link;
  const std::string device = options.link.empty() ? "" : " (" + modem.hostEnd + ")";
  const LineNames names{host, "gatewaysim-run's line: the host's end " + host + device +
                                  ", gatewaysim's end " + modem.simulatorEnd};
  return StartRecorder(recorder, names, error);
}
