// The component's names without `zyvarn::`, for a program that wants them so.
//
// Everything of the library is in namespace zyvarn, so that it links beside
// other libraries without a clash. Including this header brings into the
// global namespace, by using-declarations, what a program that uses the
// component names: TZyvarn and its settings, events and errors, the port
// list, the simulated device, and the class library's objects the
// component's interface is made of. Nothing else of the library comes in.
//
// The Win32 vocabulary the component speaks (DWORD, HANDLE, DCB, EV_RXCHAR,
// ...) stays where it is: on Windows it is the system's own, global; on
// other systems it is in namespace zyvarn::win32, which a program brings in
// with `using namespace zyvarn::win32;` (a line that compiles on every
// platform) where it wants those names too.
#pragma once

#include <zyvarn/portlist.h>
#include <zyvarn/sim/sim_comm.h>
#include <zyvarn/vcl/application.h>
#include <zyvarn/vcl/classes.h>
#include <zyvarn/vcl/sysutils.h>
#include <zyvarn/zyvarn.h>
#include <zyvarn/zyvarn_types.h>

// The component
using zyvarn::ClampTimeout;
using zyvarn::ComMessage;
using zyvarn::EComPort;
using zyvarn::EventsToMask;
using zyvarn::kBaudRates;
using zyvarn::kEventCodes;
using zyvarn::kMessageCount;
using zyvarn::ListSerialPorts;
using zyvarn::MaskToEvents;
using zyvarn::PPortRequest;
using zyvarn::TComErrorEvent;
using zyvarn::TComErrors;
using zyvarn::TComSignalEvent;
using zyvarn::TComTimeouts;
using zyvarn::TLineSignals;
using zyvarn::TPortEvents;
using zyvarn::TPortRequest;
using zyvarn::TRxCharEvent;
using zyvarn::TZyvarn;

// Its settings, events, errors and messages, with their values (br9600,
// sb1, evRxChar, ...)
using zyvarn::TBaudRate;
using zyvarn::TByteSize;
using zyvarn::TComError;
using zyvarn::TComMessage;
using zyvarn::TLineSignal;
using zyvarn::TParity;
using zyvarn::TPortEvent;
using zyvarn::TRequestDirection;
using zyvarn::TStopBits;
using zyvarn::TSyncMethod;
using enum zyvarn::TBaudRate;
using enum zyvarn::TByteSize;
using enum zyvarn::TComError;
using enum zyvarn::TComMessage;
using enum zyvarn::TLineSignal;
using enum zyvarn::TParity;
using enum zyvarn::TPortEvent;
using enum zyvarn::TRequestDirection;
using enum zyvarn::TStopBits;
using enum zyvarn::TSyncMethod;

// The device and registry services, and the simulated device
using zyvarn::DefaultCommServices;
using zyvarn::DefaultRegistry;
using zyvarn::ICommServices;
using zyvarn::IRegistry;
using zyvarn::SimComm;

// The class library's objects the component's interface is made of
using zyvarn::Application;
using zyvarn::EConvertError;
using zyvarn::EOSError;
using zyvarn::Exception;
using zyvarn::TApplication;
using zyvarn::TComponent;
using zyvarn::TEvent;
using zyvarn::TNotifyEvent;
using zyvarn::TObject;
using zyvarn::TPersistent;
using zyvarn::TSet;
using zyvarn::TStringList;
using zyvarn::TStrings;
