"""A stand-in for RealtimeKit on a private system bus, loaded by python-dbusmock as a template: it
answers RealtimeKit's properties and accepts every request, which the mock's call log records."""

import dbus

BUS_NAME = 'org.freedesktop.RealtimeKit1'
MAIN_OBJ = '/org/freedesktop/RealtimeKit1'
MAIN_IFACE = 'org.freedesktop.RealtimeKit1'
SYSTEM_BUS = True


def load(mock, parameters):
    mock.AddProperties(MAIN_IFACE, {
        'MaxRealtimePriority': dbus.Int32(parameters.get('MaxRealtimePriority', 20)),
        'MinNiceLevel': dbus.Int32(-15),
        'RTTimeUSecMax': dbus.Int64(200000),
    })
    mock.AddMethods(MAIN_IFACE, [
        ('MakeThreadRealtime', 'tu', '', ''),
        ('MakeThreadRealtimeWithPID', 'ttu', '', ''),
        ('MakeThreadHighPriority', 'ti', '', ''),
    ])
