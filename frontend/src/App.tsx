import { AppHeader } from './components/AppHeader';
import { useAppVersion } from './hooks/useAppVersion';
import { AppLayout } from './layout/AppLayout';

export function App() {
  const version = useAppVersion();
  return (
    <div className="app-shell">
      <AppHeader productName="Vantorel" version={version} />
      <AppLayout />
    </div>
  );
}
