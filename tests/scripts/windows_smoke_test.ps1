# Checks scripts/windows-smoke.ps1 where there is no Windows: PowerShell's own parser, the
# language Windows PowerShell 5.1 understands (what runs it on the test machine may be
# either), its Add-Type C# as the .NET Framework's C# 5 compiler reads it, the helpers
# the steps rest on, and its argument checks run as a process.
#
# Usage: pwsh -NoProfile -NonInteractive -File windows_smoke_test.ps1 -Script <windows-smoke.ps1> [-Pwsh <pwsh>]
#   -Pwsh  the pwsh that runs the script as a process (default: pwsh on the PATH)
param([Parameter(Mandatory = $true)][string]$Script, [string]$Pwsh = 'pwsh')

Set-StrictMode -Version Latest
$ErrorActionPreference = 'Stop'

$script:Passed = 0
$script:Failed = New-Object 'System.Collections.Generic.List[string]'

function Test-Case {
    param([Parameter(Mandatory = $true)][string]$Name, [Parameter(Mandatory = $true)][scriptblock]$Body)
    try {
        & $Body
        $script:Passed += 1
        Write-Host "ok   $Name"
    } catch {
        $script:Failed.Add($Name)
        Write-Host "FAIL $Name"
        Write-Host "     $($_.Exception.Message)"
    }
}

function Assert-Equal {
    param($Expected, $Actual, [Parameter(Mandatory = $true)][string]$What)
    if ($Expected -is [array] -or $Actual -is [array]) {
        $same = ((@($Expected) -join "`n") -ceq (@($Actual) -join "`n")) -and @($Expected).Count -eq @($Actual).Count
    } else {
        $same = $Expected -ceq $Actual
    }
    if (-not $same) {
        throw "${What}: expected <$(@($Expected) -join '|')>, got <$(@($Actual) -join '|')>"
    }
}

function Complete-Run {
    Write-Host ''
    Write-Host "$($script:Passed) passed, $($script:Failed.Count) failed"
    if ($script:Failed.Count -gt 0) {
        exit 1
    }
    exit 0
}

$Script = (Resolve-Path -LiteralPath $Script).ProviderPath
$tokens = $null
$parseErrors = $null
[void][System.Management.Automation.Language.Parser]::ParseFile($Script, [ref]$tokens, [ref]$parseErrors)

Test-Case 'the script parses without errors' {
    $found = @($parseErrors | ForEach-Object {
            "line $($_.Extent.StartLineNumber), column $($_.Extent.StartColumnNumber): $($_.Message)"
        })
    Assert-Equal @() $found 'parse errors'
}
if ($parseErrors.Count -gt 0) {
    # Nothing below can load it.
    Complete-Run
}

Test-Case 'the script is ASCII (Windows PowerShell 5.1 reads a file without BOM in the ANSI code page)' {
    $lines = [System.IO.File]::ReadAllLines($Script, [System.Text.Encoding]::UTF8)
    $found = @(for ($i = 0; $i -lt $lines.Count; $i++) {
            if ($lines[$i] -match '[^\x00-\x7F]') {
                "line $($i + 1)"
            }
        })
    Assert-Equal @() $found 'lines with other characters'
}

# What PowerShell 6 and later added that Windows PowerShell 5.1 does not have, as found
# among a script's tokens: one text per finding.
function Get-NewerThan51 {
    param([AllowEmptyCollection()][System.Management.Automation.Language.Token[]]$Tokens)
    $operators = @{
        QuestionMark = 'the ?: operator'; AndAnd = 'a && pipeline chain'; OrOr = 'a || pipeline chain'
        QuestionQuestion = 'the ?? operator'; QuestionQuestionEquals = 'the ??= operator'
        QuestionDot = 'a ?. access'; QuestionLBracket = 'a ?[] access'; Clean = 'a clean block'
    }
    $variables = @('IsWindows', 'IsLinux', 'IsMacOS', 'IsCoreCLR')
    $parameters = @('AsHashtable', 'AsByteStream', 'Parallel', 'AdditionalChildPath', 'SkipCertificateCheck')
    foreach ($token in $Tokens) {
        $kind = "$($token.Kind)"
        $what = $null
        if ($operators.ContainsKey($kind)) {
            $what = $operators[$kind]
        } elseif ($token -is [System.Management.Automation.Language.VariableToken] -and $variables -contains $token.Name) {
            $what = "the variable `$$($token.Name)"
        } elseif ($token -is [System.Management.Automation.Language.ParameterToken] -and $parameters -contains $token.ParameterName) {
            $what = "the parameter -$($token.ParameterName)"
        } elseif ($kind -ne 'Comment' -and $token.Text -match 'utf8NoBOM') {
            $what = 'the encoding utf8NoBOM'
        }
        if ($what) {
            "line $($token.Extent.StartLineNumber): $what"
        }
    }
}

Test-Case 'the 5.1 check finds what 5.1 lacks, and passes what it has' {
    $cases = @(
        @('$a = $b ? 1 : 2', 1),
        @('git status && echo done', 1),
        @('$a = $b ?? 3', 1),
        @('$a ??= 3', 1),
        @('$a = ${b}?.Length', 1),
        @('if ($IsWindows) { }', 1),
        @('ConvertFrom-Json -AsHashtable $t', 1),
        @('1..3 | ForEach-Object -Parallel { $_ }', 1),
        @('Set-Content -Encoding utf8NoBOM x y', 1),
        @('function f { param($x) if ($x -and -not $y) { $x.Length } else { @(1, 2)[0] } } # utf8NoBOM?', 0)
    )
    foreach ($case in $cases) {
        $t = $null
        $e = $null
        [void][System.Management.Automation.Language.Parser]::ParseInput($case[0], [ref]$t, [ref]$e)
        Assert-Equal $case[1] @(Get-NewerThan51 $t).Count "findings in: $($case[0])"
    }
}

Test-Case 'the script uses only what Windows PowerShell 5.1 has' {
    Assert-Equal @() @(Get-NewerThan51 $tokens) 'newer than 5.1'
}

# Variables read but set nowhere in a syntax tree (a misspelt name is an error under strict
# mode only when that line runs, and most lines here run on Windows only).
function Get-UnsetVariables {
    param([Parameter(Mandatory = $true)]$Tree)
    $automatic = @('_', 'PSItem', 'true', 'false', 'null', 'Matches', 'PID', 'args', 'MyInvocation',
        'ErrorActionPreference', 'LASTEXITCODE', 'PSScriptRoot', 'input', 'this', 'PSCmdlet', 'HOME', 'PSVersionTable')
    $set = New-Object 'System.Collections.Generic.HashSet[string]' ([StringComparer]::OrdinalIgnoreCase)
    $assignments = $Tree.FindAll({ param($n) $n -is [System.Management.Automation.Language.AssignmentStatementAst] }, $true)
    foreach ($assignment in $assignments) {
        foreach ($target in $assignment.Left.FindAll({ param($n) $n -is [System.Management.Automation.Language.VariableExpressionAst] }, $true)) {
            [void]$set.Add(($target.VariablePath.UserPath -replace '^script:', ''))
        }
    }
    foreach ($parameter in $Tree.FindAll({ param($n) $n -is [System.Management.Automation.Language.ParameterAst] }, $true)) {
        [void]$set.Add($parameter.Name.VariablePath.UserPath)
    }
    foreach ($loop in $Tree.FindAll({ param($n) $n -is [System.Management.Automation.Language.ForEachStatementAst] }, $true)) {
        [void]$set.Add($loop.Variable.VariablePath.UserPath)
    }
    $reads = $Tree.FindAll({ param($n) $n -is [System.Management.Automation.Language.VariableExpressionAst] }, $true)
    foreach ($read in $reads) {
        $path = $read.VariablePath
        $name = $path.UserPath -replace '^script:', ''
        if ($path.DriveName -and $path.DriveName -ne 'script') {
            continue
        }
        if (-not $set.Contains($name) -and $automatic -notcontains $name) {
            "line $($read.Extent.StartLineNumber): `$$name is set nowhere"
        }
    }
}

Test-Case 'the script reads no variable it never sets' {
    $t = $null
    $e = $null
    $tree = [System.Management.Automation.Language.Parser]::ParseInput(
        'function f { param($a) foreach ($b in $a) { $c = $b } $script:d = 1; $_ + $c + $script:d + $env:PATH + $misspelt }', [ref]$t, [ref]$e)
    Assert-Equal @('line 1: $misspelt is set nowhere') @(Get-UnsetVariables $tree) 'the check itself'
    $t = $null
    $e = $null
    $tree = [System.Management.Automation.Language.Parser]::ParseFile($Script, [ref]$t, [ref]$e)
    Assert-Equal @() @(Get-UnsetVariables $tree) 'variables set nowhere'
}

# Loads the script's functions (dot-sourced, it runs none of its steps).
. $Script

# What of $Source the C# compiler refuses at a language version: its syntax errors, and
# the features that version lacks (those are found while binding, so it is compiled too;
# without references, whose errors are no concern here).
function Get-CSharpErrors {
    param([Parameter(Mandatory = $true)][string]$Source, [Parameter(Mandatory = $true)]$Version)
    $options = New-Object Microsoft.CodeAnalysis.CSharp.CSharpParseOptions($Version)
    $tree = [Microsoft.CodeAnalysis.CSharp.CSharpSyntaxTree]::ParseText($Source, $options)
    $syntax = @($tree.GetDiagnostics() | Where-Object { "$($_.Severity)" -eq 'Error' })
    $compilation = [Microsoft.CodeAnalysis.CSharp.CSharpCompilation]::Create('check', [Microsoft.CodeAnalysis.SyntaxTree[]]@($tree))
    $features = @($compilation.GetDiagnostics() | Where-Object { $_.Id -eq 'CS8026' })
    @($syntax + $features | ForEach-Object { $_.ToString() })
}

Test-Case 'the Win32 C# is C# 5 (Windows PowerShell compiles Add-Type with it) and compiles' {
    $csharp5 = [Microsoft.CodeAnalysis.CSharp.LanguageVersion]::CSharp5
    # The check itself: each of these is newer than C# 5.
    $newer = @(
        'class C { string M(int x) { return $"{x}"; } }',
        'class C { int P => 3; }',
        'class C { void M(string s) { int.TryParse(s, out var v); } }',
        'class C { int? M(string s) { return s?.Length; } }'
    )
    foreach ($source in $newer) {
        if (@(Get-CSharpErrors -Source $source -Version $csharp5).Count -eq 0) {
            throw "passed as C# 5: $source"
        }
    }
    Assert-Equal @() @(Get-CSharpErrors -Source $script:Win32Source -Version $csharp5) 'C# 5 errors'
    Initialize-Win32
    foreach ($method in @('TopLevelWindows', 'MessageBoxText', 'Measure', 'Close', 'ShowWindow', 'IsIconic', 'GetForegroundWindow')) {
        if (-not [OrvaneSmoke.Win32].GetMethod($method)) {
            throw "OrvaneSmoke.Win32 has no public $method"
        }
    }
}

Test-Case 'a step prints one line: what it saw, why it was skipped, why it failed' {
    $cases = @(
        @({ 'seen: 3 lines' }, 'PASS s: seen: 3 lines', 'PASS'),
        @({ $null = 1 }, 'PASS s', 'PASS'),
        @({ New-StepSkip 'needs -Key' }, 'SKIP s: needs -Key', 'SKIP'),
        @({ throw "no window`r`n   after 30 s" }, 'FAIL s: no window after 30 s', 'FAIL'),
        # A cmdlet's error fails the step too (the script runs with errors stopping it).
        @({ Get-Item -LiteralPath '/no/such/file/here'; 'went on' }, $null, 'FAIL')
    )
    foreach ($case in $cases) {
        $report = New-SmokeReport
        $printed = @(Invoke-Step $report 's' $case[0] 6>&1 | ForEach-Object { "$_" })
        Assert-Equal 1 $printed.Count "lines printed for { $($case[0]) }"
        if ($null -ne $case[1]) {
            Assert-Equal $case[1] $printed[0] "line for { $($case[0]) }"
        }
        Assert-Equal $case[2] $report.Steps[0].Outcome "outcome of { $($case[0]) }"
        Assert-Equal ([int]($case[2] -eq 'FAIL')) (Get-SmokeExitCode $report) "exit code after { $($case[0]) }"
    }
    $report = New-SmokeReport
    foreach ($body in @({ 'a' }, { New-StepSkip 'b' }, { throw 'c' }, { 'd' })) {
        Invoke-Step $report 'step' $body 6>$null
    }
    Assert-Equal 1 (Get-SmokeExitCode $report) 'exit code after a failure among passes'
}

Test-Case 'the shell log: only complete lines stamped at the mark or later' {
    $text = "99 before`n100 at the mark`r`n101 after`nno stamp`n 102 indented`n102 later`n103 still being writ"
    Assert-Equal @('100 at the mark', '101 after', '102 later') @(Select-ShellLogLines -Text $text -Since 100) 'lines'
    Assert-Equal @() @(Select-ShellLogLines -Text '' -Since 0) 'lines of an empty log'
}

Test-Case 'the shell log: read from the mark on, or anew when it began again' {
    $folder = Join-Path ([System.IO.Path]::GetTempPath()) ("smoke-test-" + [Guid]::NewGuid())
    $log = Join-Path $folder 'shell.log'
    try {
        $missing = Get-ShellLogMark -Path $log
        Assert-Equal @() @(Read-ShellLog $missing) 'lines of a log not there'
        $now = Get-UnixSeconds
        Write-Utf8File $log "$now written before the mark`n"
        $mark = Get-ShellLogMark -Path $log
        [System.IO.File]::AppendAllText($log, "$now written after it, in the same second`n")
        Assert-Equal @("$now written after it, in the same second") @(Read-ShellLog $mark) 'lines after the mark'
        Assert-Equal @("$now written before the mark", "$now written after it, in the same second") @(Read-ShellLog $missing) 'lines since before the log existed'
        # Begun anew, shorter than at the mark: the older lines go by their time.
        Write-Utf8File $log "$($now - 5) old`n$($now + 1) new`n"
        Assert-Equal @("$($now + 1) new") @(Read-ShellLog $mark) 'lines of a log begun anew'
    } finally {
        Remove-Item -LiteralPath $folder -Recurse -Force -ErrorAction SilentlyContinue
    }
}

Test-Case 'the shell log: a line found after another' {
    $lines = @('1 the page asked to be shown after 40 ms', '2 restart: the browser processes ended after 85 ms',
        '3 the page asked to be shown after 52 ms')
    $restart = Find-LogLine -Lines $lines -Text 'restart:'
    Assert-Equal 1 $restart.Index 'restart line'
    Assert-Equal '3 the page asked to be shown after 52 ms' (Find-LogLine -Lines $lines -Text 'asked to be shown' -After $restart.Index).Line 'show after the restart'
    Assert-Equal $null (Find-LogLine -Lines $lines[0..1] -Text 'asked to be shown' -After 1) 'show before the restart only'
    Assert-Equal 'restart: the browser processes ended after 85 ms' (Get-LogText $restart.Line) 'text without its stamp'
}

Test-Case 'arguments reach a program as they were given, and its exit code and output come back' {
    if (-not (Test-Path -LiteralPath '/usr/bin/printf')) {
        throw 'needs /usr/bin/printf'
    }
    $folder = Join-Path ([System.IO.Path]::GetTempPath()) ("smoke-test-" + [Guid]::NewGuid())
    try {
        $given = @('plain', 'two words', '', 'say "hi"', 'C:\Program Files\', 'a\\b\', 'back\"slash', "tab`there", "it's")
        $ran = Invoke-Tool -FilePath '/usr/bin/printf' -Arguments (@('[%s]\n') + $given) -LogFolder $folder -Name 'printf'
        Assert-Equal 0 $ran.ExitCode 'exit code'
        Assert-Equal ($given | ForEach-Object { "[$_]" }) @($ran.Output.TrimEnd("`n") -split "`n") 'arguments printed back'
        $failed = Invoke-Tool -FilePath '/bin/sh' -Arguments @('-c', 'echo refused >&2; exit 3') -LogFolder $folder -Name 'sh'
        Assert-Equal 3 $failed.ExitCode 'exit code of a failing program'
        Assert-Equal "refused`n" $failed.Errors 'its standard error'
    } finally {
        Remove-Item -LiteralPath $folder -Recurse -Force -ErrorAction SilentlyContinue
    }
}

Test-Case 'argument checks' {
    $here = $Script
    $cases = @(
        @{ Args = @{}; Want = @('-Launcher is required') },
        @{ Args = @{ Launcher = '/no/such/launcher.exe' }; Want = @('-Launcher /no/such/launcher.exe is not a file') },
        @{ Args = @{ Launcher = $here }; Want = @() },
        @{ Args = @{ Launcher = $here; Publish = $here }; Want = @('missing: -NextLauncher, -Key') },
        @{ Args = @{ Launcher = $here; NextLauncher = $here; Publish = $here; Key = '/no/key' }; Want = @('-Key /no/key is not a file') },
        @{ Args = @{ Launcher = $here; NextLauncher = $here; Publish = $here; Key = $here; NextVersion = '1.2.0' }; Want = @() },
        @{ Args = @{ Launcher = $here; NextVersion = '1.2.0' }; Want = @('-NextVersion goes with') },
        @{ Args = @{ Launcher = $here; NextLauncher = $here; Publish = $here; Key = $here; NextVersion = 'next' }; Want = @('-NextVersion next is not a version') },
        @{ Args = @{ Launcher = $here; TimeoutSeconds = 0 }; Want = @('-TimeoutSeconds 0 is not 5 to 600') }
    )
    foreach ($case in $cases) {
        $arguments = @{ TimeoutSeconds = 30 }
        foreach ($name in $case.Args.Keys) {
            $arguments[$name] = $case.Args[$name]
        }
        $problems = @(Test-SmokeArguments @arguments)
        $named = ($case.Args.Keys | Sort-Object | ForEach-Object { "-$_ $($case.Args[$_])" }) -join ' '
        Assert-Equal $case.Want.Count $problems.Count "problems with [$named]: $($problems -join '; ')"
        for ($i = 0; $i -lt $case.Want.Count; $i++) {
            if (-not $problems[$i].Contains($case.Want[$i])) {
                throw "problems with [$named]: expected '$($case.Want[$i])' in '$($problems[$i])'"
            }
        }
    }
}

Test-Case 'the next build must carry a higher version, compared as numbers' {
    $cases = @(
        @('1.1.0', '1.2.0', $null),
        @('1.1.0', '1.10.0', $null),
        @('1.9.0', '1.10.0', $null),
        @('1.1.0', '1.1.0', 'not above'),
        @('1.2.0', '1.1.9', 'not above'),
        @('1.1.0', '', 'is not a version'),
        @('', '1.2.0', $null)
    )
    foreach ($case in $cases) {
        $problem = Get-NextVersionProblem -Current $case[0] -Next $case[1]
        if ($null -eq $case[2]) {
            Assert-Equal $null $problem "from $($case[0]) to $($case[1])"
        } elseif ($null -eq $problem -or -not $problem.Contains($case[2])) {
            throw "from $($case[0]) to $($case[1]): expected '$($case[2])', got '$problem'"
        }
    }
}

Test-Case 'the window: 960 x 600 logical pixels at its DPI, centred in the work area' {
    $sizes = @(
        @(960, 600, 96, $true), @(1200, 750, 120, $true), @(1440, 900, 144, $true), @(1680, 1050, 168, $true),
        @(1441, 899, 144, $true), @(960, 600, 144, $false), @(1440, 900, 96, $false), @(960, 600, 0, $false)
    )
    foreach ($s in $sizes) {
        $problem = Get-WindowSizeProblem -Width $s[0] -Height $s[1] -Dpi $s[2]
        Assert-Equal $s[3] ($null -eq $problem) "$($s[0]) x $($s[1]) at $($s[2]) dpi accepted"
    }
    # A 1920 x 1040 work area, and one beside a taskbar on the left.
    $places = @(
        @(480, 220, 0, $true), @(481, 221, 0, $true), @(0, 0, 0, $false), @(480, 220, 48, $false), @(504, 220, 48, $true)
    )
    foreach ($p in $places) {
        $problem = Get-CentringProblem -Left $p[0] -Top $p[1] -Width 960 -Height 600 `
            -WorkLeft $p[2] -WorkTop 0 -WorkWidth (1920 - $p[2]) -WorkHeight 1040
        Assert-Equal $p[3] ($null -eq $problem) "at ($($p[0]), $($p[1])) in a work area from x=$($p[2]) accepted"
    }
}

Test-Case 'the self-update settings: the scratch game folder as written, no release mark, no BOM' {
    $folder = Join-Path ([System.IO.Path]::GetTempPath()) ("smoke-test-" + [Guid]::NewGuid())
    try {
        $game = "C:\Users\Zo$([char]0xEB) `"Q`"\AppData\Local\orvane-smoke\game"
        $file = Join-Path $folder 'settings.json'
        Write-Utf8File $file (ConvertTo-SettingsJson -GameDir $game)
        $bytes = [System.IO.File]::ReadAllBytes($file)
        Assert-Equal ([byte][char]'{') $bytes[0] 'first byte'
        $read = [System.Text.Encoding]::UTF8.GetString($bytes) | ConvertFrom-Json
        Assert-Equal $game $read.game_dir 'game_dir'
        Assert-Equal 0 $read.max_serial 'max_serial'
    } finally {
        Remove-Item -LiteralPath $folder -Recurse -Force -ErrorAction SilentlyContinue
    }
}

# The script as a person runs it: wrong arguments are refused before anything starts.
Test-Case 'run without -Launcher: exit 2, saying so, and no step' {
    $folder = Join-Path ([System.IO.Path]::GetTempPath()) ("smoke-test-" + [Guid]::NewGuid())
    try {
        $ran = Invoke-Tool -FilePath $Pwsh -Arguments @('-NoProfile', '-NonInteractive', '-File', $Script) -LogFolder $folder -Name 'none'
    } finally {
        Remove-Item -LiteralPath $folder -Recurse -Force -ErrorAction SilentlyContinue
    }
    Assert-Equal 2 $ran.ExitCode 'exit code'
    if (-not $ran.Errors.Contains('-Launcher is required') -or $ran.Errors.Contains('runs on Windows only')) {
        throw "standard error (the argument checks come first and end the run): $($ran.Errors)"
    }
    Assert-Equal '' $ran.Output 'standard output'
}

# The same in this process (a pwsh started costs seconds): its exit code and standard error.
function Invoke-ScriptHere {
    param([Parameter(Mandatory = $true)][hashtable]$Arguments)
    $errors = New-Object System.IO.StringWriter
    $console = [Console]::Error
    [Console]::SetError($errors)
    try {
        $global:LASTEXITCODE = 0
        & $Script @Arguments 6>$null | Out-Null
        $code = $global:LASTEXITCODE
    } finally {
        [Console]::SetError($console)
    }
    [pscustomobject]@{ ExitCode = $code; Errors = $errors.ToString() }
}

Test-Case 'run with half the self-update arguments, or off Windows: exit 2, saying why' {
    $cases = @(
        @{ Args = @{ Launcher = $Script; Key = $Script }; Says = 'missing: -NextLauncher, -Publish'; Not = 'runs on Windows only' }
    )
    if ([Environment]::OSVersion.Platform -ne [PlatformID]::Win32NT) {
        $cases += @{ Args = @{ Launcher = $Script }; Says = 'runs on Windows only'; Not = 'go together' }
    }
    foreach ($case in $cases) {
        $ran = Invoke-ScriptHere -Arguments $case.Args
        Assert-Equal 2 $ran.ExitCode "exit code for $($case.Says)"
        if (-not $ran.Errors.Contains($case.Says) -or $ran.Errors.Contains($case.Not)) {
            throw "standard error, expected '$($case.Says)' and not '$($case.Not)': $($ran.Errors)"
        }
    }
}

Complete-Run
