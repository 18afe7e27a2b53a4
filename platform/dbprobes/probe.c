/* An adapter library as qtsmaker's probe sees it: only its presence counts,
 * so it exports a single marker and nothing else. */
int qrx_db_adapter_probe_marker(void) { return 1; }
