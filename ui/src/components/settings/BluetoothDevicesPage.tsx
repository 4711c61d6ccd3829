// The Bluetooth devices page of the settings dialog. It is drawn by the dialog already and comes
// with the Bluetooth devices work; until then it shows nothing.
export function BluetoothDevicesPage() {
  return null;
}
