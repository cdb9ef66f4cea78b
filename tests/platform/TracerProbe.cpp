// Test helper: switches the system tracer on with the file output and traces
// a line and a hex dump through the real system object, so "kxtrace.txt"
// lands beside this executable whatever the working directory is.
#include "platform/TSysTracer.h"

int main() {
  TSystemTracer* tracer = TSystemTracer::Instance();
  tracer->LogData(TSysTraceLine("before;"));  // disabled: dropped
  tracer->SetOutput(TRACE_TO_FILE, true);
  tracer->LogData(TSysTraceLine("abc"));
  const unsigned char bytes[] = {0x01, 0xAB};
  tracer->LogData(T_LE_Sent(bytes, 2));
  return 0;
}
