/* A module whose debug information lies in a file of its own, found through its .gnu_debuglink:
   built twice, without a build ID (the link's checksum tells the file) and with one. */
int QV_TEST_DEBUGLINK_NAME(int value);

int QV_TEST_DEBUGLINK_NAME(int value) {
    return value * 11 + 4;
}
