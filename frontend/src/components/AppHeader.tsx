import type { VersionState } from '../hooks/useAppVersion';

interface Props {
  productName: string;
  version: VersionState;
}

export function AppHeader({ productName, version }: Props) {
  return (
    <header className="app-header">
      <h1 className="app-title">{productName}</h1>
      <span className="app-version" data-testid="app-version" data-status={version.status}>
        {version.status === 'ready' ? `v${version.version}` : version.status === 'error' ? version.error : ''}
      </span>
    </header>
  );
}
