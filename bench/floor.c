/* The floor: the least program that does gatewaysim's job faithfully, as a benchmark contender
 * only, never shipped. The same reads (1, 2, 1, 1, then len bytes), the same console text in
 * the same order (status lines out before each wait, the acknowledgement before the data
 * packet), one write per stretch of text between two waits, no drain, no flow control, and the
 * reply to the first query only. The benchmark checks its bytes and trace like the product's
 * before timing it. */
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

static char text[65536];
static size_t used;

static void Say(const char* format, int a) {
  used += (size_t)snprintf(text + used, sizeof text - used, format, a);
}

static void Out(void) {
  size_t done = 0;
  while (done < used) {
    const ssize_t put = write(1, text + done, used - done);
    if (put <= 0) break;
    done += (size_t)put;
  }
  used = 0;
}

/* Before every wait for the line, what was said goes out in one write. */
static void Take(int fd, uint8_t* into, size_t count) {
  Out();
  size_t done = 0;
  while (done < count) {
    const ssize_t got = read(fd, into + done, count - done);
    if (got <= 0) exit(0);
    done += (size_t)got;
  }
}

static void Header(int address, int type, int len) {
  Say("Header:\n  startbyte  = 0x%02x\n", 0xa5);
  Say("  address    = 0x%04x\n", address);
  Say("  packettype = 0x%02x\n", type);
  Say("  len        = %d\n", len);
}

int main(void) {
  const char* device = getenv("COM2");
  const int fd = open(device != NULL ? device : "/dev/ttyS1", O_RDWR | O_NOCTTY);
  if (fd < 0) return 1;
  struct termios settings;
  tcgetattr(fd, &settings);
  cfmakeraw(&settings);
  cfsetispeed(&settings, B9600);
  cfsetospeed(&settings, B9600);
  settings.c_cflag |= CRTSCTS | CLOCAL | CREAD;
  tcsetattr(fd, TCSANOW, &settings);
  int answered = 0;
  uint8_t payload[256];
  for (;;) {
    uint8_t start, address[2], type, len;
    Take(fd, &start, 1);
    if (start != 0xA5) {
      Say("Packet corrupt (did not receive correct startbyte)!\n", 0);
      continue;
    }
    Say("Reading header (%d bytes)...\n", 4);
    Take(fd, address, 2);
    Take(fd, &type, 1);
    Take(fd, &len, 1);
    Say("Received rest of header\n", 0);
    Header(address[0] | address[1] << 8, type, len);
    Say("Receiveing data... (%d bytes)", len);
    Take(fd, payload, len);
    Say("done.\n", 0);
    if (type != 0x70 || answered) continue;
    answered = 1;
    Say("Query heard!\n\n", 0);
    Out();
    const uint8_t ack = 0x27;
    if (write(fd, &ack, 1) != 1) return 1;
    /* The first reply of a run: mote 41, readings 69, 0, 34, 67. */
    static const uint8_t reply[19] = {0xA5, 0, 0, 0, 14, 41, 0, 1, 69, 0,
                                      2,    0, 0, 3, 34, 0,  4, 67, 0};
    Say("Sending data packet:\n  from moteid:\t%d\n", 41);
    for (int i = 0; i < 19; ++i) Say("0x%02x, ", reply[i]);
    Say("\n", 0);
    Header(0, 0, 14);
    Out();
    if (write(fd, reply, sizeof reply) != (ssize_t)sizeof reply) return 1;
  }
}
