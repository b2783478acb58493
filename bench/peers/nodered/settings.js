// Node-RED settings of the benchmark: its usual defaults, the editor on a loopback port of the
// benchmark's choosing (NODE_RED_PORT), no flow file backups, log lines to standard output.
module.exports = {
  uiHost: '127.0.0.1',
  uiPort: Number(process.env.NODE_RED_PORT || 1880),
  flowFile: 'flows.json',
  flowFilePretty: true,
  credentialSecret: false,
  functionExternalModules: false,
  logging: { console: { level: 'info', metrics: false, audit: false } },
  editorTheme: { projects: { enabled: false } },
};
