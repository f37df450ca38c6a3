<#
.SYNOPSIS
    Runs orvane-launcher.exe against the real WebView2 runtime on this Windows machine
    and checks what Wine cannot show: its window, the page bridge, minimise and restore,
    a second start, closing, and (with a release to offer) the self-update restart.

.DESCRIPTION
    Prints one line per step, "PASS <step>: <what was seen>", "FAIL <step>: <why>" or
    "SKIP <step>: <why>", and exits 1 when a step failed (2 for bad arguments). Steps, in
    the order they run:

      start             the launcher starts and keeps running
      window            a visible window of class OrvaneLauncherWindow appears; it is
                        960 x 600 logical pixels at the monitor's scale, centred
      bridge            the shell log (%LOCALAPPDATA%\orvane.launcher\shell.log) has the
                        page's show request ("the page asked to be shown after N ms"),
                        which the page sends only after reading the settings through the
                        bridge
      minimise-restore  ShowWindow minimises and restores the window
      second-start      with the window minimised, a second start of the same file exits
                        0, and the first launcher's window comes back restored and in the
                        foreground ("a second start asked for the window" in the log); no
                        second window appears
      close             WM_CLOSE ends the launcher with exit code 0
      self-update       (only with -NextLauncher, -Publish and -Key) a copy of -Launcher in
                        a scratch folder is offered the next build on loopback mirrors
                        (ports 27101 and 27102, as the test builds expect): it ends with 0,
                        the same path starts again as the next build, shows its window and
                        logs "restart: ..."; the new build then installs the tiny release

    The self-update step points the launcher's game folder at a scratch folder through
    %APPDATA%\orvane.launcher\settings.json; the player's file is put back afterwards, or
    removed when there was none. Every process the script starts is ended before it exits,
    and the scratch folders are removed. A launcher that already runs makes the steps fail:
    close it first.

.PARAMETER Launcher
    The orvane-launcher.exe to run (required). For the self-update step it must be the
    test build, build\windows\tests\orvane-launcher-testkey.exe: its mirrors are the
    loopback ports the step serves on and its key is -Key's.

.PARAMETER NextLauncher
    The launcher build to offer as the update: build\windows\tests\orvane-launcher-testkey-next.exe.

.PARAMETER Publish
    orvane-publish.exe: build\windows\tools\publish\orvane-publish.exe.

.PARAMETER Key
    The test builds' signing key: build\windows\tests\testkey\release.key.

.PARAMETER NextVersion
    The version -NextLauncher was built with, when its version resource does not say it.

.PARAMETER TimeoutSeconds
    How long to wait for a window or a log line (5 to 600; default 30). The self-update
    restart may take twice as long.

.EXAMPLE
    powershell -NoProfile -ExecutionPolicy Bypass -File scripts\windows-smoke.ps1 -Launcher build\windows\tests\orvane-launcher-testkey.exe -NextLauncher build\windows\tests\orvane-launcher-testkey-next.exe -Publish build\windows\tools\publish\orvane-publish.exe -Key build\windows\tests\testkey\release.key
#>
[CmdletBinding()]
param(
    [string]$Launcher = '',
    [string]$NextLauncher = '',
    [string]$Publish = '',
    [string]$Key = '',
    [string]$NextVersion = '',
    [int]$TimeoutSeconds = 30
)

Set-StrictMode -Version Latest
$ErrorActionPreference = 'Stop'

# Kept ASCII only: Windows PowerShell 5.1 reads a script without a byte order mark in the
# ANSI code page.

$script:WindowClass = 'OrvaneLauncherWindow'
$script:StartedProcesses = New-Object 'System.Collections.Generic.List[System.Diagnostics.Process]'

# ---------------------------------------------------------------------------------------
# Steps and their report

function New-SmokeReport {
    [pscustomobject]@{ Steps = New-Object 'System.Collections.Generic.List[object]' }
}

# What a step's body returns to be reported as skipped.
function New-StepSkip {
    param([Parameter(Mandatory = $true)][string]$Why)
    [pscustomobject]@{ SkipReason = $Why }
}

# One line per step: the reason's own line breaks and runs of spaces become one space.
function Format-StepLine {
    param(
        [Parameter(Mandatory = $true)][ValidateSet('PASS', 'FAIL', 'SKIP')][string]$Outcome,
        [Parameter(Mandatory = $true)][string]$Step,
        [AllowEmptyString()][string]$Why = ''
    )
    $text = ($Why -replace '\s+', ' ').Trim()
    if ($text) {
        return "$Outcome ${Step}: $text"
    }
    if ($Outcome -eq 'PASS') {
        return "PASS $Step"
    }
    return "$Outcome ${Step}: (no reason given)"
}

# Runs a step's body and reports it: the body's last output is what was seen (PASS), a
# New-StepSkip (SKIP), and anything it throws is the failure (FAIL).
function Invoke-Step {
    param(
        [Parameter(Mandatory = $true)]$Report,
        [Parameter(Mandatory = $true)][string]$Name,
        [Parameter(Mandatory = $true)][scriptblock]$Body
    )
    $outcome = 'PASS'
    $why = ''
    try {
        $output = @(& $Body)
        $last = $null
        if ($output.Count -gt 0) {
            $last = $output[$output.Count - 1]
        }
        if ($null -ne $last -and $null -ne $last.PSObject.Properties['SkipReason']) {
            $outcome = 'SKIP'
            $why = [string]$last.SkipReason
        } elseif ($null -ne $last) {
            $why = [string]$last
        }
    } catch {
        $outcome = 'FAIL'
        $why = $_.Exception.Message
        if (-not $why) {
            $why = [string]$_
        }
    }
    $Report.Steps.Add([pscustomobject]@{ Step = $Name; Outcome = $outcome; Why = $why })
    Write-Host (Format-StepLine -Outcome $outcome -Step $Name -Why $why)
}

function Get-SmokeExitCode {
    param([Parameter(Mandatory = $true)]$Report)
    foreach ($step in $Report.Steps) {
        if ($step.Outcome -eq 'FAIL') {
            return 1
        }
    }
    return 0
}

# Polls $Condition every 200 ms until it gives something true, for at most $Seconds; what
# it gave, or $null. A condition that throws ends the wait with its error.
function Wait-Until {
    param(
        [Parameter(Mandatory = $true)][double]$Seconds,
        [Parameter(Mandatory = $true)][scriptblock]$Condition
    )
    $until = [DateTime]::UtcNow.AddSeconds($Seconds)
    while ($true) {
        $value = & $Condition
        if ($value) {
            return $value
        }
        if ([DateTime]::UtcNow -ge $until) {
            return $null
        }
        Start-Sleep -Milliseconds 200
    }
}

# ---------------------------------------------------------------------------------------
# Arguments

# A launcher version as its manifests and version resources spell it (1.2.0), or $null.
function ConvertTo-LauncherVersion {
    param([AllowEmptyString()][string]$Text)
    if ($Text -match '^\s*(\d{1,9})\.(\d{1,9})\.(\d{1,9})\s*$') {
        return New-Object Version ([int]$Matches[1]), ([int]$Matches[2]), ([int]$Matches[3])
    }
    return $null
}

# What is wrong with the arguments, one problem a line; none when they can be used.
function Test-SmokeArguments {
    param(
        [AllowEmptyString()][string]$Launcher,
        [AllowEmptyString()][string]$NextLauncher,
        [AllowEmptyString()][string]$Publish,
        [AllowEmptyString()][string]$Key,
        [AllowEmptyString()][string]$NextVersion,
        [int]$TimeoutSeconds
    )
    $problems = New-Object 'System.Collections.Generic.List[string]'
    if (-not $Launcher) {
        $problems.Add('-Launcher is required: the orvane-launcher.exe to run, e.g. build\windows\tests\orvane-launcher-testkey.exe')
    } elseif (-not (Test-Path -LiteralPath $Launcher -PathType Leaf)) {
        $problems.Add("-Launcher $Launcher is not a file")
    }
    $update = @(
        @('-NextLauncher', $NextLauncher),
        @('-Publish', $Publish),
        @('-Key', $Key)
    )
    $missing = @($update | Where-Object { -not $_[1] } | ForEach-Object { $_[0] })
    if ($missing.Count -gt 0 -and $missing.Count -lt $update.Count) {
        $problems.Add("-NextLauncher, -Publish and -Key go together; missing: $($missing -join ', ')")
    }
    foreach ($pair in $update) {
        if ($pair[1] -and -not (Test-Path -LiteralPath $pair[1] -PathType Leaf)) {
            $problems.Add("$($pair[0]) $($pair[1]) is not a file")
        }
    }
    if ($NextVersion) {
        if ($missing.Count -eq $update.Count) {
            $problems.Add('-NextVersion goes with -NextLauncher, -Publish and -Key')
        }
        if ($null -eq (ConvertTo-LauncherVersion $NextVersion)) {
            $problems.Add("-NextVersion $NextVersion is not a version such as 1.2.0")
        }
    }
    if ($TimeoutSeconds -lt 5 -or $TimeoutSeconds -gt 600) {
        $problems.Add("-TimeoutSeconds $TimeoutSeconds is not 5 to 600")
    }
    $problems.ToArray()
}

# Why $Next cannot be offered as the update to a launcher of version $Current, or $null.
function Get-NextVersionProblem {
    param([AllowEmptyString()][string]$Current, [AllowEmptyString()][string]$Next)
    # (Names of their own: PowerShell's names ignore case, and a [string] parameter would
    # turn a version put in it back into text.)
    $nextParsed = ConvertTo-LauncherVersion $Next
    if ($null -eq $nextParsed) {
        return "the next build's version '$Next' is not a version such as 1.2.0; pass -NextVersion"
    }
    $currentParsed = ConvertTo-LauncherVersion $Current
    if ($null -ne $currentParsed -and $nextParsed -le $currentParsed) {
        return "the next build's version resource says $Next, not above the launcher's $Current, so the launcher would not update to it; pass the version it was built with as -NextVersion"
    }
    return $null
}

# ---------------------------------------------------------------------------------------
# Processes and files

# A Windows command line that gives each of $Arguments back as it is (the quoting rules of
# CommandLineToArgvW and the C runtime).
function ConvertTo-ArgumentText {
    param([AllowEmptyCollection()][AllowEmptyString()][string[]]$Arguments)
    $parts = foreach ($argument in $Arguments) {
        if ($argument.Length -gt 0 -and $argument -notmatch '[\s"]') {
            $argument
            continue
        }
        $text = New-Object System.Text.StringBuilder
        [void]$text.Append('"')
        $backslashes = 0
        foreach ($c in $argument.ToCharArray()) {
            if ($c -eq [char]'\') {
                $backslashes += 1
                continue
            }
            if ($c -eq [char]'"') {
                # Backslashes before a quote are doubled, and the quote gets one of its own.
                [void]$text.Append([char]'\', 2 * $backslashes + 1)
            } else {
                [void]$text.Append([char]'\', $backslashes)
            }
            [void]$text.Append($c)
            $backslashes = 0
        }
        # Before the closing quote, backslashes are doubled too.
        [void]$text.Append([char]'\', 2 * $backslashes)
        [void]$text.Append('"')
        $text.ToString()
    }
    return ($parts -join ' ')
}

# A file's text while another process may still be writing it; '' when it is not there.
function Read-SharedText {
    param([Parameter(Mandatory = $true)][string]$Path, [long]$Offset = 0)
    if (-not (Test-Path -LiteralPath $Path -PathType Leaf)) {
        return ''
    }
    $share = [System.IO.FileShare]::ReadWrite -bor [System.IO.FileShare]::Delete
    $stream = New-Object System.IO.FileStream($Path, [System.IO.FileMode]::Open, [System.IO.FileAccess]::Read, $share)
    try {
        if ($Offset -gt $stream.Length) {
            $Offset = 0
        }
        [void]$stream.Seek($Offset, [System.IO.SeekOrigin]::Begin)
        $reader = New-Object System.IO.StreamReader($stream, (New-Object System.Text.UTF8Encoding($false)))
        return $reader.ReadToEnd()
    } finally {
        $stream.Dispose()
    }
}

function Write-Utf8File {
    param([Parameter(Mandatory = $true)][string]$Path, [AllowEmptyString()][string]$Text)
    $folder = Split-Path -Parent $Path
    if ($folder) {
        [void][System.IO.Directory]::CreateDirectory($folder)
    }
    [System.IO.File]::WriteAllText($Path, $Text, (New-Object System.Text.UTF8Encoding($false)))
}

# Every process the script starts is registered here and ended at the end.
function Register-StartedProcess {
    param([Parameter(Mandatory = $true)][System.Diagnostics.Process]$Process)
    # Taken now: without its handle a process that has ended has no exit code to read.
    $null = $Process.Handle
    $script:StartedProcesses.Add($Process)
}

function Stop-StartedProcess {
    param([Parameter(Mandatory = $true)][System.Diagnostics.Process]$Process)
    try {
        if (-not $Process.HasExited) {
            Stop-Process -Id $Process.Id -Force -ErrorAction SilentlyContinue
            [void]$Process.WaitForExit(5000)
        }
    } catch {
        Write-Warning "could not end process $($Process.Id): $($_.Exception.Message)"
    }
}

function Stop-StartedProcesses {
    foreach ($process in $script:StartedProcesses) {
        Stop-StartedProcess $process
    }
}

# Runs a console program to its end; its exit code and what it printed.
function Invoke-Tool {
    param(
        [Parameter(Mandatory = $true)][string]$FilePath,
        [Parameter(Mandatory = $true)][AllowEmptyString()][string[]]$Arguments,
        [Parameter(Mandatory = $true)][string]$LogFolder,
        [Parameter(Mandatory = $true)][string]$Name
    )
    [void][System.IO.Directory]::CreateDirectory($LogFolder)
    $out = Join-Path $LogFolder "$Name.out.txt"
    $err = Join-Path $LogFolder "$Name.err.txt"
    $process = Start-Process -FilePath $FilePath -ArgumentList (ConvertTo-ArgumentText $Arguments) -NoNewWindow `
        -PassThru -RedirectStandardOutput $out -RedirectStandardError $err
    Register-StartedProcess $process
    $process.WaitForExit()
    [pscustomobject]@{
        ExitCode = $process.ExitCode
        Output = Read-SharedText $out
        Errors = Read-SharedText $err
    }
}

# ---------------------------------------------------------------------------------------
# The shell log: "<unix seconds> <text>" lines

function Get-UnixSeconds {
    [DateTimeOffset]::UtcNow.ToUnixTimeSeconds()
}

# Where the log stands now: the lines written after this are the ones a step reads.
function Get-ShellLogMark {
    param([Parameter(Mandatory = $true)][string]$Path)
    $since = Get-UnixSeconds
    $length = 0
    if (Test-Path -LiteralPath $Path -PathType Leaf) {
        $length = (Get-Item -LiteralPath $Path).Length
    }
    [pscustomobject]@{ Path = $Path; Offset = [long]$length; Since = [long]$since }
}

# The complete lines of $Text stamped $Since or later; a last line without its line
# break is still being written and waits for the next read.
function Select-ShellLogLines {
    param([AllowEmptyString()][string]$Text, [Parameter(Mandatory = $true)][long]$Since)
    $pieces = $Text -split "`n"
    for ($i = 0; $i -lt $pieces.Count - 1; $i++) {
        $line = $pieces[$i].TrimEnd("`r")
        if ($line -match '^(\d{1,18}) ' -and [long]$Matches[1] -ge $Since) {
            $line
        }
    }
}

# The lines written since $Mark. A log that is shorter than it was (begun anew) is read
# from its start, its older lines told apart by their time.
function Read-ShellLog {
    param([Parameter(Mandatory = $true)]$Mark)
    Select-ShellLogLines -Text (Read-SharedText -Path $Mark.Path -Offset $Mark.Offset) -Since $Mark.Since
}

# The first of $Lines after index $After that contains $Text: its index and the line, or $null.
function Find-LogLine {
    param(
        [AllowEmptyCollection()][string[]]$Lines,
        [Parameter(Mandatory = $true)][string]$Text,
        [int]$After = -1
    )
    if ($null -eq $Lines) {
        return $null
    }
    for ($i = $After + 1; $i -lt $Lines.Count; $i++) {
        if ($Lines[$i].Contains($Text)) {
            return [pscustomobject]@{ Index = $i; Line = $Lines[$i] }
        }
    }
    return $null
}

# A log line without its time stamp.
function Get-LogText {
    param([Parameter(Mandatory = $true)][string]$Line)
    return ($Line -replace '^\d+ ', '')
}

function Get-ShellLogPath {
    Join-Path ([Environment]::GetFolderPath('LocalApplicationData')) 'orvane.launcher\shell.log'
}

function Get-SettingsPath {
    Join-Path ([Environment]::GetFolderPath('ApplicationData')) 'orvane.launcher\settings.json'
}

# The settings the self-update run starts with: the scratch game folder, and no release
# mark (the player's mark would refuse the test release as a rollback).
function ConvertTo-SettingsJson {
    param([Parameter(Mandatory = $true)][string]$GameDir)
    $settings = [ordered]@{ game_dir = $GameDir; lang = 'en'; max_serial = 0; download_limit = 0 }
    return ($settings | ConvertTo-Json)
}

# ---------------------------------------------------------------------------------------
# The window: expected size and place

# Why a window of $Width x $Height physical pixels is not 960 x 600 logical pixels at
# $Dpi, or $null. One pixel either way is rounding.
function Get-WindowSizeProblem {
    param([int]$Width, [int]$Height, [int]$Dpi)
    if ($Dpi -le 0) {
        return "the window's DPI could not be read"
    }
    $wantWidth = [int][Math]::Round(960.0 * $Dpi / 96)
    $wantHeight = [int][Math]::Round(600.0 * $Dpi / 96)
    if ([Math]::Abs($Width - $wantWidth) -gt 1 -or [Math]::Abs($Height - $wantHeight) -gt 1) {
        return "the window is $Width x $Height pixels; at $Dpi dpi 960 x 600 logical pixels are $wantWidth x $wantHeight"
    }
    return $null
}

# Why a window at ($Left, $Top) of $Width x $Height is not centred in the work area, or $null.
function Get-CentringProblem {
    param([int]$Left, [int]$Top, [int]$Width, [int]$Height,
        [int]$WorkLeft, [int]$WorkTop, [int]$WorkWidth, [int]$WorkHeight)
    $wantLeft = $WorkLeft + [Math]::Floor(($WorkWidth - $Width) / 2)
    $wantTop = $WorkTop + [Math]::Floor(($WorkHeight - $Height) / 2)
    if ([Math]::Abs($Left - $wantLeft) -gt 1 -or [Math]::Abs($Top - $wantTop) -gt 1) {
        return "the window is at ($Left, $Top); centred in its monitor's work area it would be at ($wantLeft, $wantTop)"
    }
    return $null
}

# ---------------------------------------------------------------------------------------
# Win32 (user32), compiled by Add-Type. C# 5 at most: Windows PowerShell 5.1 compiles it
# with the .NET Framework's compiler.

$script:Win32Source = @'
using System;
using System.Collections.Generic;
using System.ComponentModel;
using System.Runtime.InteropServices;
using System.Text;

namespace OrvaneSmoke
{
    public sealed class WindowInfo
    {
        public IntPtr Handle;
        public int ProcessId;
        public bool Visible;
        public bool Iconic;
    }

    public sealed class WindowMeasure
    {
        public int Left;
        public int Top;
        public int Width;
        public int Height;
        public int WorkLeft;
        public int WorkTop;
        public int WorkWidth;
        public int WorkHeight;
        public int Dpi;
    }

    public static class Win32
    {
        public const int SW_MINIMIZE = 6;
        public const int SW_RESTORE = 9;
        public const uint WM_CLOSE = 0x0010;

        [StructLayout(LayoutKind.Sequential)]
        private struct RECT
        {
            public int Left;
            public int Top;
            public int Right;
            public int Bottom;
        }

        [StructLayout(LayoutKind.Sequential)]
        private struct MONITORINFO
        {
            public int Size;
            public RECT Monitor;
            public RECT Work;
            public uint Flags;
        }

        private delegate bool EnumProc(IntPtr hwnd, IntPtr data);

        [DllImport("user32.dll")]
        private static extern bool EnumWindows(EnumProc proc, IntPtr data);
        [DllImport("user32.dll")]
        private static extern bool EnumChildWindows(IntPtr parent, EnumProc proc, IntPtr data);
        [DllImport("user32.dll")]
        private static extern uint GetWindowThreadProcessId(IntPtr hwnd, out uint processId);
        [DllImport("user32.dll", CharSet = CharSet.Unicode)]
        private static extern int GetClassNameW(IntPtr hwnd, StringBuilder name, int capacity);
        [DllImport("user32.dll", CharSet = CharSet.Unicode)]
        private static extern int GetWindowTextW(IntPtr hwnd, StringBuilder text, int capacity);
        [DllImport("user32.dll")]
        private static extern int GetWindowTextLengthW(IntPtr hwnd);
        [DllImport("user32.dll")]
        public static extern bool IsWindow(IntPtr hwnd);
        [DllImport("user32.dll")]
        public static extern bool IsWindowVisible(IntPtr hwnd);
        [DllImport("user32.dll")]
        public static extern bool IsIconic(IntPtr hwnd);
        [DllImport("user32.dll")]
        public static extern bool ShowWindow(IntPtr hwnd, int command);
        [DllImport("user32.dll")]
        public static extern IntPtr GetForegroundWindow();
        [DllImport("user32.dll", SetLastError = true)]
        public static extern bool PostMessageW(IntPtr hwnd, uint message, IntPtr wparam, IntPtr lparam);
        [DllImport("user32.dll", SetLastError = true)]
        private static extern bool GetWindowRect(IntPtr hwnd, out RECT rect);
        [DllImport("user32.dll")]
        private static extern uint GetDpiForWindow(IntPtr hwnd);
        [DllImport("user32.dll")]
        private static extern IntPtr MonitorFromWindow(IntPtr hwnd, uint flags);
        [DllImport("user32.dll")]
        private static extern bool GetMonitorInfoW(IntPtr monitor, ref MONITORINFO info);
        [DllImport("user32.dll")]
        private static extern IntPtr SetThreadDpiAwarenessContext(IntPtr context);

        private const uint MONITOR_DEFAULTTONEAREST = 2;
        // DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2, and the first version's context.
        private static readonly IntPtr PerMonitorAwareV2 = new IntPtr(-4);
        private static readonly IntPtr PerMonitorAware = new IntPtr(-3);

        public static string ClassName(IntPtr hwnd)
        {
            StringBuilder name = new StringBuilder(256);
            return GetClassNameW(hwnd, name, name.Capacity) > 0 ? name.ToString() : "";
        }

        public static string Text(IntPtr hwnd)
        {
            int length = GetWindowTextLengthW(hwnd);
            if (length <= 0)
            {
                return "";
            }
            StringBuilder text = new StringBuilder(length + 1);
            GetWindowTextW(hwnd, text, text.Capacity);
            return text.ToString();
        }

        public static int ProcessOf(IntPtr hwnd)
        {
            uint id;
            GetWindowThreadProcessId(hwnd, out id);
            return (int)id;
        }

        // Every top-level window of the class, whichever process it belongs to.
        public static WindowInfo[] TopLevelWindows(string className)
        {
            List<WindowInfo> found = new List<WindowInfo>();
            EnumProc visit = delegate(IntPtr hwnd, IntPtr data)
            {
                if (ClassName(hwnd) == className)
                {
                    WindowInfo info = new WindowInfo();
                    info.Handle = hwnd;
                    info.ProcessId = ProcessOf(hwnd);
                    info.Visible = IsWindowVisible(hwnd);
                    info.Iconic = IsIconic(hwnd);
                    found.Add(info);
                }
                return true;
            };
            EnumWindows(visit, IntPtr.Zero);
            GC.KeepAlive(visit);
            return found.ToArray();
        }

        // The caption and the texts of the message boxes a process shows, or "".
        public static string MessageBoxText(int processId)
        {
            List<string> texts = new List<string>();
            foreach (WindowInfo box in TopLevelWindows("#32770"))
            {
                if (box.ProcessId != processId || !box.Visible)
                {
                    continue;
                }
                texts.Add(Text(box.Handle));
                EnumProc child = delegate(IntPtr hwnd, IntPtr data)
                {
                    if (ClassName(hwnd) == "Static")
                    {
                        string text = Text(hwnd);
                        if (text.Length > 0)
                        {
                            texts.Add(text);
                        }
                    }
                    return true;
                };
                EnumChildWindows(box.Handle, child, IntPtr.Zero);
                GC.KeepAlive(child);
            }
            return string.Join(" | ", texts.ToArray());
        }

        // The window's rectangle and its monitor's work area in physical pixels, and its DPI:
        // read as a per-monitor aware thread, which Windows gives unscaled numbers.
        public static WindowMeasure Measure(IntPtr hwnd)
        {
            IntPtr previous = IntPtr.Zero;
            try
            {
                previous = SetThreadDpiAwarenessContext(PerMonitorAwareV2);
                if (previous == IntPtr.Zero)
                {
                    previous = SetThreadDpiAwarenessContext(PerMonitorAware);
                }
            }
            catch (EntryPointNotFoundException)
            {
            }
            try
            {
                RECT rect;
                if (!GetWindowRect(hwnd, out rect))
                {
                    throw new Win32Exception(Marshal.GetLastWin32Error());
                }
                MONITORINFO monitor = new MONITORINFO();
                monitor.Size = Marshal.SizeOf(typeof(MONITORINFO));
                GetMonitorInfoW(MonitorFromWindow(hwnd, MONITOR_DEFAULTTONEAREST), ref monitor);
                WindowMeasure measure = new WindowMeasure();
                measure.Left = rect.Left;
                measure.Top = rect.Top;
                measure.Width = rect.Right - rect.Left;
                measure.Height = rect.Bottom - rect.Top;
                measure.WorkLeft = monitor.Work.Left;
                measure.WorkTop = monitor.Work.Top;
                measure.WorkWidth = monitor.Work.Right - monitor.Work.Left;
                measure.WorkHeight = monitor.Work.Bottom - monitor.Work.Top;
                try
                {
                    measure.Dpi = (int)GetDpiForWindow(hwnd);
                }
                catch (EntryPointNotFoundException)
                {
                    measure.Dpi = 0;
                }
                return measure;
            }
            finally
            {
                if (previous != IntPtr.Zero)
                {
                    SetThreadDpiAwarenessContext(previous);
                }
            }
        }

        public static void Close(IntPtr hwnd)
        {
            if (!PostMessageW(hwnd, WM_CLOSE, IntPtr.Zero, IntPtr.Zero))
            {
                throw new Win32Exception(Marshal.GetLastWin32Error());
            }
        }
    }
}
'@

function Initialize-Win32 {
    if (-not ('OrvaneSmoke.Win32' -as [type])) {
        Add-Type -TypeDefinition $script:Win32Source -Language CSharp
    }
}

# The launcher windows of a process (every process's without -ProcessId).
function Get-LauncherWindows {
    param([int]$ProcessId = 0)
    @([OrvaneSmoke.Win32]::TopLevelWindows($script:WindowClass) |
        Where-Object { $ProcessId -eq 0 -or $_.ProcessId -eq $ProcessId })
}

# Waits for a visible launcher window of $Process; the window, or a failure that says what
# was there instead.
function Wait-LauncherWindow {
    param([Parameter(Mandatory = $true)][System.Diagnostics.Process]$Process, [Parameter(Mandatory = $true)][int]$Seconds)
    $window = Wait-Until -Seconds $Seconds -Condition {
        if ($Process.HasExited) {
            throw "the launcher (process $($Process.Id)) ended with exit code $($Process.ExitCode) before it showed a window"
        }
        Get-LauncherWindows -ProcessId $Process.Id | Where-Object { $_.Visible } | Select-Object -First 1
    }
    if ($window) {
        return $window
    }
    $box = [OrvaneSmoke.Win32]::MessageBoxText($Process.Id)
    if ($box) {
        throw "no launcher window after $Seconds s; the launcher shows a message box: $box"
    }
    if (@(Get-LauncherWindows -ProcessId $Process.Id).Count -gt 0) {
        throw "the launcher's window stayed hidden for $Seconds s: the page never asked to be shown"
    }
    throw "no window of class $($script:WindowClass) in process $($Process.Id) after $Seconds s"
}

function Start-Launcher {
    param([Parameter(Mandatory = $true)][string]$Path)
    # From its own folder, as Explorer starts it.
    $process = Start-Process -FilePath $Path -WorkingDirectory (Split-Path -Parent $Path) -PassThru
    Register-StartedProcess $process
    return $process
}

# The processes of the executable at $Path.
function Get-ProcessesOf {
    param([Parameter(Mandatory = $true)][string]$Path)
    $name = [System.IO.Path]::GetFileNameWithoutExtension($Path)
    @(Get-Process -Name $name -ErrorAction SilentlyContinue | Where-Object {
            $_.Path -and [string]::Equals($_.Path, $Path, [StringComparison]::OrdinalIgnoreCase)
        })
}

# Why a launcher cannot be started now (one already runs: a new start would hand over to
# it), or $null.
function Get-RunningLauncherProblem {
    param([Parameter(Mandatory = $true)][string]$Path)
    $others = @(Get-LauncherWindows)
    if ($others.Count -gt 0) {
        return "a launcher already runs (process $($others[0].ProcessId)); close it first"
    }
    $same = @(Get-ProcessesOf $Path)
    if ($same.Count -gt 0) {
        return "$Path already runs (process $($same[0].Id)); close it first"
    }
    return $null
}

# ---------------------------------------------------------------------------------------
# The steps

function Invoke-FirstStartSteps {
    param([Parameter(Mandatory = $true)]$Report, [Parameter(Mandatory = $true)]$Run)

    Invoke-Step $Report 'start' {
        $problem = Get-RunningLauncherProblem -Path $Run.Launcher
        if ($problem) {
            throw $problem
        }
        $Run.LogMark = Get-ShellLogMark -Path $Run.LogPath
        $Run.Process = Start-Launcher -Path $Run.Launcher
        # A launcher that cannot start shows its box and waits; one that fails worse ends.
        if ($Run.Process.WaitForExit(2000)) {
            throw "the launcher ended at once with exit code $($Run.Process.ExitCode)"
        }
        "process $($Run.Process.Id) runs"
    }

    Invoke-Step $Report 'window' {
        if ($null -eq $Run.Process -or $Run.Process.HasExited) {
            return New-StepSkip 'the launcher is not running'
        }
        $window = Wait-LauncherWindow -Process $Run.Process -Seconds $Run.Timeout
        $Run.Window = $window.Handle
        $m = [OrvaneSmoke.Win32]::Measure($window.Handle)
        $problems = @(
            (Get-WindowSizeProblem -Width $m.Width -Height $m.Height -Dpi $m.Dpi),
            (Get-CentringProblem -Left $m.Left -Top $m.Top -Width $m.Width -Height $m.Height `
                -WorkLeft $m.WorkLeft -WorkTop $m.WorkTop -WorkWidth $m.WorkWidth -WorkHeight $m.WorkHeight)
        ) | Where-Object { $_ }
        if ($problems) {
            throw ($problems -join '; ')
        }
        $scale = [int][Math]::Round($m.Dpi * 100.0 / 96)
        "$($m.Width) x $($m.Height) pixels at $($m.Dpi) dpi ($scale %), centred in the work area"
    }

    Invoke-Step $Report 'bridge' {
        if ($null -eq $Run.LogMark) {
            return New-StepSkip 'the launcher was not started'
        }
        $shown = Wait-Until -Seconds $Run.Timeout -Condition {
            Find-LogLine -Lines @(Read-ShellLog $Run.LogMark) -Text 'the page asked to be shown after'
        }
        if ($shown) {
            return (Get-LogText $shown.Line)
        }
        if (-not (Test-Path -LiteralPath $Run.LogPath -PathType Leaf)) {
            throw "there is no shell log at $($Run.LogPath)"
        }
        $count = @(Read-ShellLog $Run.LogMark).Count
        throw "none of the $count lines logged since the start in $($Run.LogPath) says 'the page asked to be shown after'"
    }

    Invoke-Step $Report 'minimise-restore' {
        if ($null -eq $Run.Window) {
            return New-StepSkip 'no launcher window'
        }
        $h = $Run.Window
        [void][OrvaneSmoke.Win32]::ShowWindow($h, [OrvaneSmoke.Win32]::SW_MINIMIZE)
        if (-not (Wait-Until -Seconds 5 -Condition { [OrvaneSmoke.Win32]::IsIconic($h) })) {
            throw 'after ShowWindow(SW_MINIMIZE) the window is not iconic'
        }
        [void][OrvaneSmoke.Win32]::ShowWindow($h, [OrvaneSmoke.Win32]::SW_RESTORE)
        $restored = Wait-Until -Seconds 5 -Condition {
            (-not [OrvaneSmoke.Win32]::IsIconic($h)) -and [OrvaneSmoke.Win32]::IsWindowVisible($h)
        }
        if (-not $restored) {
            throw 'after ShowWindow(SW_RESTORE) the window is still iconic or hidden'
        }
        'minimised, then restored and visible'
    }

    Invoke-Step $Report 'second-start' {
        if ($null -eq $Run.Window -or $Run.Process.HasExited) {
            return New-StepSkip 'no running launcher with a window'
        }
        $h = $Run.Window
        [void][OrvaneSmoke.Win32]::ShowWindow($h, [OrvaneSmoke.Win32]::SW_MINIMIZE)
        if (-not (Wait-Until -Seconds 5 -Condition { [OrvaneSmoke.Win32]::IsIconic($h) })) {
            throw 'the window could not be minimised first'
        }
        $mark = Get-ShellLogMark -Path $Run.LogPath
        $second = Start-Launcher -Path $Run.Launcher
        # It must hand over without a window of its own.
        $ownWindow = $null
        $until = [DateTime]::UtcNow.AddSeconds(15)
        while (-not $second.WaitForExit(100)) {
            if ($null -eq $ownWindow) {
                $ownWindow = Get-LauncherWindows -ProcessId $second.Id | Where-Object { $_.Visible } | Select-Object -First 1
            }
            if ([DateTime]::UtcNow -ge $until) {
                throw "the second start (process $($second.Id)) still ran after 15 s"
            }
        }
        $problems = New-Object 'System.Collections.Generic.List[string]'
        if ($second.ExitCode -ne 0) {
            $problems.Add("the second start exited with $($second.ExitCode), not 0")
        }
        if ($null -ne $ownWindow) {
            $problems.Add('the second start showed a window of its own')
        }
        if ($Run.Process.HasExited) {
            throw "the first launcher ended (exit code $($Run.Process.ExitCode)) when the second started"
        }
        $asked = 'a second start asked for the window'
        [void](Wait-Until -Seconds $Run.Timeout -Condition {
                (-not [OrvaneSmoke.Win32]::IsIconic($h)) -and
                ([OrvaneSmoke.Win32]::GetForegroundWindow() -eq $h) -and
                ($null -ne (Find-LogLine -Lines @(Read-ShellLog $mark) -Text $asked))
            })
        if ([OrvaneSmoke.Win32]::IsIconic($h) -or -not [OrvaneSmoke.Win32]::IsWindowVisible($h)) {
            $problems.Add('the first launcher''s window was not restored')
        } elseif ([OrvaneSmoke.Win32]::GetForegroundWindow() -ne $h) {
            $problems.Add('the first launcher''s window is restored but not the foreground window')
        }
        if ($null -eq (Find-LogLine -Lines @(Read-ShellLog $mark) -Text $asked)) {
            $problems.Add("the shell log has no '$asked'")
        }
        $extra = @(Get-LauncherWindows | Where-Object { $_.Visible -and $_.Handle -ne $h })
        if ($extra.Count -gt 0) {
            $problems.Add("another launcher window is visible (process $($extra[0].ProcessId))")
        }
        if ($problems.Count -gt 0) {
            throw ($problems -join '; ')
        }
        "the second start exited with 0; the first window is restored and in the foreground"
    }

    Invoke-Step $Report 'close' {
        if ($null -eq $Run.Window -or $Run.Process.HasExited) {
            return New-StepSkip 'no running launcher with a window'
        }
        [OrvaneSmoke.Win32]::Close($Run.Window)
        if (-not $Run.Process.WaitForExit(10000)) {
            # Ended here so that the self-update can have the single instance.
            Stop-StartedProcess $Run.Process
            throw 'the launcher still ran 10 s after WM_CLOSE (it was ended)'
        }
        if ($Run.Process.ExitCode -ne 0) {
            throw "WM_CLOSE ended the launcher with exit code $($Run.Process.ExitCode), not 0"
        }
        'WM_CLOSE ended the launcher with exit code 0'
    }
}

# A tiny game: a few files and the program Play would start (a stand-in: it is never
# started here). Returns the program's path inside the folder.
function New-SmokeGame {
    param([Parameter(Mandatory = $true)][string]$Folder)
    $lore = (1..200 | ForEach-Object { "the dragon of vorsgard sleeps under the ash $_" }) -join "`n"
    Write-Utf8File (Join-Path $Folder 'readme.txt') "Taldrenor`n"
    Write-Utf8File (Join-Path $Folder 'data\lore.txt') $lore
    Write-Utf8File (Join-Path $Folder 'data\maps\keep.map') "keep`n"
    Write-Utf8File (Join-Path $Folder 'bin\taldrenor.exe') "a stand-in for the game; never started`n"
    return 'bin/taldrenor.exe'
}

# One of the test launcher's mirrors: orvane-publish serve on a loopback port, once it
# listens.
function Start-MirrorServer {
    param(
        [Parameter(Mandatory = $true)][string]$Publish,
        [Parameter(Mandatory = $true)][string]$Mirror,
        [Parameter(Mandatory = $true)][int]$Port,
        [Parameter(Mandatory = $true)][string]$LogFolder
    )
    $out = Join-Path $LogFolder "serve-$Port.out.txt"
    $err = Join-Path $LogFolder "serve-$Port.err.txt"
    $arguments = ConvertTo-ArgumentText @('serve', $Mirror, '--bind', '127.0.0.1', '--port', "$Port")
    $server = Start-Process -FilePath $Publish -ArgumentList $arguments -NoNewWindow -PassThru `
        -RedirectStandardOutput $out -RedirectStandardError $err
    Register-StartedProcess $server
    $listening = Wait-Until -Seconds 10 -Condition {
        if ($server.HasExited) {
            throw "orvane-publish serve on port $Port ended with $($server.ExitCode): $(Read-SharedText $err)"
        }
        (Read-SharedText $out).Contains('http://')
    }
    if (-not $listening) {
        throw "orvane-publish serve on port $Port did not say it listens within 10 s"
    }
    return $server
}

function Get-FileVersionText {
    param([Parameter(Mandatory = $true)][string]$Path)
    $info = (Get-Item -LiteralPath $Path).VersionInfo
    if ($info.ProductVersion) {
        return $info.ProductVersion.Trim()
    }
    if ($info.FileVersion) {
        return $info.FileVersion.Trim()
    }
    return ''
}

function Get-FileSha256 {
    param([Parameter(Mandatory = $true)][string]$Path)
    (Get-FileHash -LiteralPath $Path -Algorithm SHA256).Hash
}

function Remove-ScratchFolder {
    param([Parameter(Mandatory = $true)][string]$Folder)
    # The launcher's files may be held a moment after its process ended.
    for ($attempt = 0; $attempt -lt 10; $attempt++) {
        if (-not (Test-Path -LiteralPath $Folder)) {
            return
        }
        try {
            Remove-Item -LiteralPath $Folder -Recurse -Force
            return
        } catch {
            Start-Sleep -Milliseconds 500
        }
    }
    Write-Warning "could not remove $Folder; remove it by hand"
}

function Invoke-SelfUpdateStep {
    param([Parameter(Mandatory = $true)]$Report, [Parameter(Mandatory = $true)]$Run)

    Invoke-Step $Report 'self-update' {
        if (-not ($Run.NextLauncher -and $Run.Publish -and $Run.Key)) {
            return New-StepSkip 'needs -NextLauncher, -Publish and -Key (the test builds and their key)'
        }
        $problem = Get-RunningLauncherProblem -Path $Run.Launcher
        if ($problem) {
            throw $problem
        }
        $next = $Run.NextVersion
        if (-not $next) {
            $next = Get-FileVersionText $Run.NextLauncher
            $problem = Get-NextVersionProblem -Current (Get-FileVersionText $Run.Launcher) -Next $next
            if ($problem) {
                throw $problem
            }
        }

        $stamp = [DateTime]::Now.ToString('yyyyMMdd-HHmmss')
        $scratch = Join-Path ([Environment]::GetFolderPath('LocalApplicationData')) "orvane-smoke-$stamp-$PID"
        $settingsPath = Get-SettingsPath
        $settingsBackup = $null
        $settingsTaken = $false
        try {
            $installed = Join-Path $scratch 'launcher\orvane-launcher.exe'
            $source = Join-Path $scratch 'release'
            $mirror = Join-Path $scratch 'mirror'
            $game = Join-Path $scratch 'game'
            $logs = Join-Path $scratch 'logs'
            foreach ($folder in @((Split-Path -Parent $installed), $source, $mirror, $game, $logs)) {
                [void][System.IO.Directory]::CreateDirectory($folder)
            }
            Copy-Item -LiteralPath $Run.Launcher -Destination $installed
            $gameExe = New-SmokeGame -Folder $source

            $published = Invoke-Tool -FilePath $Run.Publish -LogFolder $logs -Name 'release' -Arguments @(
                'release', '--key', $Run.Key, '--from', $source, '--to', $mirror,
                '--client-version', '1.0.0', '--game-exe', $gameExe,
                '--launcher', $Run.NextLauncher, '--launcher-version', $next)
            if ($published.ExitCode -ne 0) {
                throw "orvane-publish release exited with $($published.ExitCode): $($published.Errors)"
            }
            foreach ($port in @(27101, 27102)) {
                [void](Start-MirrorServer -Publish $Run.Publish -Mirror $mirror -Port $port -LogFolder $logs)
            }

            if (Test-Path -LiteralPath $settingsPath -PathType Leaf) {
                $settingsBackup = [System.IO.File]::ReadAllBytes($settingsPath)
            }
            $settingsTaken = $true
            Write-Utf8File $settingsPath (ConvertTo-SettingsJson -GameDir $game)

            $mark = Get-ShellLogMark -Path $Run.LogPath
            $old = Start-Launcher -Path $installed
            $restartLimit = 2 * $Run.Timeout
            if (-not $old.WaitForExit($restartLimit * 1000)) {
                $runLog = Read-SharedText (Join-Path $game '.ovlauncher\launcher.log')
                throw "the launcher still ran $restartLimit s after it started, without restarting; its launcher.log: $runLog"
            }
            if ($old.ExitCode -ne 0) {
                throw "the launcher ended with exit code $($old.ExitCode) instead of restarting"
            }
            $new = Wait-Until -Seconds $Run.Timeout -Condition {
                Get-ProcessesOf $installed | Where-Object { $_.Id -ne $old.Id } | Select-Object -First 1
            }
            if (-not $new) {
                throw "the launcher ended with 0, but no new process of $installed was found running"
            }
            Register-StartedProcess $new

            $problems = New-Object 'System.Collections.Generic.List[string]'
            if ((Get-FileSha256 $installed) -ne (Get-FileSha256 $Run.NextLauncher)) {
                $problems.Add("$installed is not the next build")
            }
            [void](Wait-LauncherWindow -Process $new -Seconds $Run.Timeout)
            # The old process logs its restart, the new one its page's show request.
            [void](Wait-Until -Seconds $Run.Timeout -Condition {
                    $lines = @(Read-ShellLog $mark)
                    $seen = Find-LogLine -Lines $lines -Text 'restart:'
                    ($null -ne $seen) -and
                    ($null -ne (Find-LogLine -Lines $lines -Text 'the page asked to be shown' -After $seen.Index))
                })
            $lines = @(Read-ShellLog $mark)
            $restart = Find-LogLine -Lines $lines -Text 'restart:'
            if ($null -eq $restart) {
                $problems.Add("the shell log has no 'restart:' line")
            } else {
                $shown = Find-LogLine -Lines $lines -Text 'the page asked to be shown' -After $restart.Index
                if ($null -eq $shown) {
                    $problems.Add("the shell log has no 'the page asked to be shown' after its 'restart:' line")
                }
            }

            # The new build goes on to install the release into the scratch game folder.
            $state = Join-Path $game '.ovlauncher\state.json'
            $installedRelease = Wait-Until -Seconds $restartLimit -Condition {
                (Read-SharedText $state).StartsWith('{"serial":1,')
            }
            if (-not $installedRelease) {
                $problems.Add("the new build did not install the release within $restartLimit s (no serial 1 in $state)")
            } else {
                foreach ($file in @('readme.txt', 'data\lore.txt', 'data\maps\keep.map', 'bin\taldrenor.exe')) {
                    $placed = Join-Path $game $file
                    if (-not (Test-Path -LiteralPath $placed -PathType Leaf) -or
                        (Get-FileSha256 $placed) -ne (Get-FileSha256 (Join-Path $source $file))) {
                        $problems.Add("the installed $file differs from the release")
                    }
                }
            }

            $window = @(Get-LauncherWindows -ProcessId $new.Id | Where-Object { $_.Visible })
            if ($window.Count -gt 0) {
                [OrvaneSmoke.Win32]::Close($window[0].Handle)
                if (-not $new.WaitForExit(10000)) {
                    $problems.Add('the new build still ran 10 s after WM_CLOSE')
                } elseif ($new.ExitCode -ne 0) {
                    $problems.Add("WM_CLOSE ended the new build with exit code $($new.ExitCode)")
                }
            }
            if ($problems.Count -gt 0) {
                throw ($problems -join '; ')
            }
            $version = Get-FileVersionText $installed
            "restarted as process $($new.Id) from the same file, now the next build (version resource $version); " +
            "$(Get-LogText $restart.Line); the new build installed the release and closed with 0"
        } finally {
            # The launchers first: one still running could write the settings again.
            Stop-StartedProcesses
            if ($settingsTaken) {
                try {
                    if ($null -ne $settingsBackup) {
                        [System.IO.File]::WriteAllBytes($settingsPath, $settingsBackup)
                    } elseif (Test-Path -LiteralPath $settingsPath) {
                        Remove-Item -LiteralPath $settingsPath -Force
                    }
                } catch {
                    Write-Warning "could not put back $settingsPath : $($_.Exception.Message)"
                }
            }
            Remove-ScratchFolder $scratch
        }
    }
}

# ---------------------------------------------------------------------------------------
# Dot-sourced (by the script's own checks), the functions above are all it gives.
if ($MyInvocation.InvocationName -eq '.') {
    return
}

$problems = @(Test-SmokeArguments -Launcher $Launcher -NextLauncher $NextLauncher -Publish $Publish -Key $Key `
    -NextVersion $NextVersion -TimeoutSeconds $TimeoutSeconds)
if ($problems.Count -gt 0) {
    foreach ($problem in $problems) {
        [Console]::Error.WriteLine("windows-smoke: $problem")
    }
    [Console]::Error.WriteLine('windows-smoke: Get-Help scripts\windows-smoke.ps1 -Full tells how to run it')
    exit 2
}
if ([Environment]::OSVersion.Platform -ne [PlatformID]::Win32NT) {
    [Console]::Error.WriteLine('windows-smoke: runs on Windows only: it drives the launcher''s Win32 window and the WebView2 runtime')
    exit 2
}

function Resolve-GivenPath {
    param([AllowEmptyString()][string]$Path)
    if ($Path) {
        return (Resolve-Path -LiteralPath $Path).ProviderPath
    }
    return ''
}

$run = @{
    Launcher = Resolve-GivenPath $Launcher
    NextLauncher = Resolve-GivenPath $NextLauncher
    Publish = Resolve-GivenPath $Publish
    Key = Resolve-GivenPath $Key
    NextVersion = $NextVersion
    Timeout = $TimeoutSeconds
    LogPath = Get-ShellLogPath
    LogMark = $null
    Process = $null
    Window = $null
}
$report = New-SmokeReport
try {
    Initialize-Win32
    Invoke-FirstStartSteps -Report $report -Run $run
    # Last: its launcher needs the single instance the first one held.
    Invoke-SelfUpdateStep -Report $report -Run $run
} finally {
    Stop-StartedProcesses
}
exit (Get-SmokeExitCode $report)
